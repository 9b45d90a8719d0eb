#!/usr/bin/env bash
# Peak resident memory of `kalvero-deliver-sandbox send --with-pdf` against the local stand-in
# service over HTTPS, with one PDF file of a few hundred bytes, of 50 MB and of 500 MB. The PDF is
# streamed while it is uploaded, so the figure must not grow with the file's size (goal: the
# 500 MB send within 16 MB of the tiny one).
# Usage: bench/pdf-memory.sh [build-dir]   (results in $build/bench-results/pdf-memory.json)
#   KALVERO_DELIVER_PROGRAM=path   measures that program instead of $build/bin's (another build)
# Needs python3, curl and /usr/bin/time (bash scripts/setup.sh installs them) and about 600 MB
# free in $TMPDIR (the PDF files are sparse) and memory for the stand-in, which holds each upload.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(realpath "$build/bin")
out=$(realpath -m "$build/bench-results")
program=${KALVERO_DELIVER_PROGRAM:-$bin/kalvero-deliver-sandbox}
sample=$(realpath samples/z-report/Z0042.si)
company="Kafé Åkerö AB"

source bench/stand-in.sh
require_tools curl python3 /usr/bin/time
require_programs "$bin/kalvero-sandbox" "$program"

mkdir -p "$out"
umask 077

make_certs_and_keys
start_sandbox
issue_tokens "$url" "$work/tokens.json" >/dev/null
export KALVERO_KEYS="$work/keys.json" KALVERO_TOKENS="$work/tokens.json"
export KALVERO_SANDBOX_URL="$url" KALVERO_SANDBOX_CA="$ca"

# One folder per size, each with the sample report and one PDF: a PDF header, then zeros up to
# the size (a sparse file; the program only checks that the content begins as a PDF).
declare -A bytes peak
for size in tiny 50M 500M; do
  mkdir -p "$work/$size"
  cp "$sample" "$work/$size/Z0042.si"
  printf '%%PDF-1.4\n%%\xe2\xe3\xcf\xd3\n' >"$work/$size/bilaga.pdf"
  if [ "$size" != tiny ]; then
    truncate -s "$size" "$work/$size/bilaga.pdf"
  fi
  bytes[$size]=$(stat -c %s "$work/$size/bilaga.pdf")
done

# Maximum resident set of one send of the folder's report, in KB; each send has a journal of its
# own, so that every one creates its voucher and uploads the file.
for size in tiny 50M 500M; do
  journal="$work/$size.db"
  KALVERO_JOURNAL="$journal" /usr/bin/time -f %M -o "$work/time.out" \
    "$program" send "$company" "$work/$size/Z0042.si" --with-pdf >"$work/send.out" 2>"$work/send.err" || true
  if ! grep -q '^Bilaga: bilaga.pdf$' "$work/send.out"; then
    echo "send med $size PDF bifogade inte filen:" >&2
    cat "$work/send.out" "$work/send.err" "$work/time.out" >&2
    exit 1
  fi
  peak[$size]=$(tail -n 1 "$work/time.out")
done

python3 - "$out/pdf-memory.json" "$program" "${bytes[tiny]}" "${peak[tiny]}" \
  "${bytes[50M]}" "${peak[50M]}" "${bytes[500M]}" "${peak[500M]}" <<'PY'
import json, sys
path, program = sys.argv[1], sys.argv[2]
figures = list(map(int, sys.argv[3:]))
sizes = dict(zip(["tiny", "50M", "500M"], zip(figures[0::2], figures[1::2])))
summary = {name: {"pdf_bytes": b, "peak_kb": kb} for name, (b, kb) in sizes.items()}
summary["program"] = program
json.dump(summary, open(path, "w"), indent=2)
tiny = sizes["tiny"][1]
for name, (b, kb) in sizes.items():
    print("send --with-pdf, PDF of %10d bytes: peak %7.1f MB" % (b, kb / 1024))
grown = sizes["500M"][1] - tiny
print("growth from the tiny PDF to 500 MB: %.1f MB (goal <= 16 MB: %s)" % (
    grown / 1024, "ok" if grown <= 16 * 1024 else "MISSAT"))
PY
