#!/usr/bin/env bash
# Whole-process benchmark of the nightly walk against the local stand-in over HTTPS: one
# `kalvero-deliver-sandbox send-all` over 200 already-delivered Z reports of 4 companies (each
# report in a folder of its own with one PDF file), next to the 200 runs of
# `send <företag> <fil.si> --with-pdf` that walk the same reports one process at a time.
# Usage: bench/send-all.sh [build-dir]   (results in $build/bench-results/send-all.*)
# Needs hyperfine, curl and python3 (bash scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(realpath "$build/bin")
out=$(realpath -m "$build/bench-results")
runs=${SEND_ALL_BENCH_RUNS:-5}
companies=("Kafé Åkerö AB" "Bageriet i Ystad HB" "Glassbaren Visby" "Bokhandeln Gamla Stan")
per_company=50

source bench/stand-in.sh
require_tools hyperfine curl python3
require_programs "$bin/kalvero-sandbox" "$bin/kalvero-deliver-sandbox"

company="${companies[0]}"
mkdir -p "$out"
umask 077
make_certs_and_keys
start_sandbox

# One token store for the four companies, each issued by the stand-in.
c=0
for name in "${companies[@]}"; do
  c=$((c + 1))
  company="$name"
  issue_tokens "$url" "$work/tokens-$c.json" >/dev/null
done
python3 - "$work" <<'PY'
import glob, json, os, sys
work = sys.argv[1]
tenants = {}
for path in sorted(glob.glob(os.path.join(work, "tokens-*.json"))):
    tenants.update(json.load(open(path, encoding="utf-8"))["tenants"])
json.dump({"tenants": tenants}, open(os.path.join(work, "tokens.json"), "w", encoding="utf-8"),
          ensure_ascii=False, indent=2)
PY

# 50 reports a company, numbered apart, each with a small PDF file beside it.
settings="$work/nightly.env"
{
  echo "KALVERO_KEYS=$work/keys.json"
  echo "KALVERO_TOKENS=$work/tokens.json"
  echo "KALVERO_JOURNAL=$work/deliveries.db"
} >"$settings"
: >"$work/sends"
c=0
for name in "${companies[@]}"; do
  c=$((c + 1))
  printf 'COMPANY=%s\nFOLDER=%s\n' "$name" "$work/kassa/$c" >>"$settings"
  for ((i = 1; i <= per_company; i++)); do
    dir="$work/kassa/$c/$(printf '2025-%03d' "$i")"
    mkdir -p "$dir"
    printf '#FLAGGA 0\r\n#FORMAT PC8\r\n#SIETYP 4\r\n#VER Z %d 20250314 "Z-rapport %d"\r\n{\r\n   #TRANS 1930 {} 125.00\r\n   #TRANS 3001 {} -125.00\r\n}\r\n' \
      "$i" "$i" >"$dir/Z$i.si"
    printf '%%PDF-1.4 %d\n' "$i" >"$dir/kassarapport.pdf"
    printf '%s\t%s\n' "$name" "$dir/Z$i.si" >>"$work/sends"
  done
done

export KALVERO_SANDBOX_URL="$url" KALVERO_SANDBOX_CA="$ca"
# The first night delivers everything; the benchmark is every night after it.
"$bin/kalvero-deliver-sandbox" send-all "$settings" >"$work/first.out" 2>&1 || {
  echo "send-all levererade inte allt:" >&2
  tail -n 20 "$work/first.out" >&2
  exit 1
}
grep -q "levererade nu:  *$((per_company * ${#companies[@]}))\$" "$work/first.out" || {
  echo "oväntad sammanfattning:" >&2
  tail -n 12 "$work/first.out" >&2
  exit 1
}

# The walk one process a report, as the nightly script did it.
cat >"$work/one-by-one.sh" <<EOF
export KALVERO_KEYS=$work/keys.json KALVERO_TOKENS=$work/tokens.json KALVERO_JOURNAL=$work/deliveries.db
while IFS=\$'\t' read -r company file; do
  "$bin/kalvero-deliver-sandbox" send "\$company" "\$file" --with-pdf >/dev/null || exit 1
done <"$work/sends"
EOF

hyperfine --style basic --warmup 1 --runs "$runs" \
  --export-markdown "$out/send-all.md" --export-json "$out/send-all.json" \
  --command-name "send-all, 200 rapporter" "$bin/kalvero-deliver-sandbox send-all $settings >/dev/null" \
  --command-name "200 x send" "bash $work/one-by-one.sh"
cat "$out/send-all.md"
