#!/usr/bin/env bash
# The main job on a fresh machine: set up, build, and show what kalvero-deliver does with the
# bundled sample Z report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

sample=samples/z-report/Z0042.si
echo "== kalvero-deliver check \"Kafé Åkerö AB\" $sample"
build/bin/kalvero-deliver check "Kafé Åkerö AB" "$sample"
echo
echo "== kalvero-deliver list"
build/bin/kalvero-deliver list
