#!/usr/bin/env bash
# Whole-process benchmark of the nightly walk over one flat folder, as registers that write every
# Z report into the same folder leave it: 2,000 reports Z1.si ... Z2000.si of one company, each
# with one small PDF file named after it (Z1-kvitto.pdf), against the local stand-in over HTTPS.
# Two figures: the first night (a fresh journal: every voucher posted and its file attached) and
# every night after it (everything already delivered: no request to the service at all).
# Usage: bench/send-all-flat.sh [build-dir]   (results in $build/bench-results/send-all-flat.*)
# Needs hyperfine, curl and python3 (bash scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(realpath "$build/bin")
out=$(realpath -m "$build/bench-results")
reports=${SEND_ALL_FLAT_REPORTS:-2000}
first_runs=${SEND_ALL_FLAT_FIRST_RUNS:-3}
runs=${SEND_ALL_FLAT_RUNS:-5}
company="Kafé Åkerö AB"

source bench/stand-in.sh
require_tools hyperfine curl python3
require_programs "$bin/kalvero-sandbox" "$bin/kalvero-deliver-sandbox"

mkdir -p "$out"
umask 077
make_certs_and_keys
start_sandbox
issue_tokens "$url" "$work/tokens.json" >/dev/null

settings="$work/nightly.env"
{
  echo "KALVERO_KEYS=$work/keys.json"
  echo "KALVERO_TOKENS=$work/tokens.json"
  echo "KALVERO_JOURNAL=$work/deliveries.db"
  echo "COMPANY=$company"
  echo "FOLDER=$work/kassa"
} >"$settings"
mkdir -p "$work/kassa"
for ((i = 1; i <= reports; i++)); do
  printf '#FLAGGA 0\r\n#FORMAT PC8\r\n#SIETYP 4\r\n#VER Z %d 20250314 "Z-rapport %d"\r\n{\r\n   #TRANS 1930 {} 125.00\r\n   #TRANS 3001 {} -125.00\r\n}\r\n' \
    "$i" "$i" >"$work/kassa/Z$i.si"
  printf '%%PDF-1.4 %d\n' "$i" >"$work/kassa/Z$i-kvitto.pdf"
done

# What the stand-in has counted: all API and token requests, and the files connected to vouchers.
requests() {
  curl -sS --fail --cacert "$ca" "$url/control/state" | python3 -c '
import json, sys
state = json.load(sys.stdin)
print(sum(state["counters"]["requests"].values()), len(state["connections"]))'
}

export KALVERO_SANDBOX_URL="$url" KALVERO_SANDBOX_CA="$ca"
send_all="$bin/kalvero-deliver-sandbox send-all $settings"

# The first night, each run on a fresh journal (the stand-in keeps the earlier runs' vouchers).
# Every report must have been delivered with its file; the run's output is checked once.
hyperfine --style basic --runs "$first_runs" --prepare "rm -f $work/deliveries.db*" \
  --export-markdown "$out/send-all-flat-first.md" --export-json "$out/send-all-flat-first.json" \
  --command-name "send-all, första natten, $reports rapporter i en mapp" \
  "$send_all >$work/first.out 2>$work/first.err"
grep -q "levererade nu:  *$reports\$" "$work/first.out" && ! grep -q "bifogas inte" "$work/first.err" || {
  echo "send-all levererade inte allt med sina bilagor:" >&2
  tail -n 12 "$work/first.out" "$work/first.err" >&2
  exit 1
}

# Every night after it: nothing is sent, and nothing may be asked of the service.
read -r requests_before connections_before < <(requests)
hyperfine --style basic --warmup 1 --runs "$runs" \
  --export-markdown "$out/send-all-flat-again.md" --export-json "$out/send-all-flat-again.json" \
  --command-name "send-all, redan levererat, $reports rapporter i en mapp" "$send_all >/dev/null"
read -r requests_after connections_after < <(requests)
if [ "$requests_after" != "$requests_before" ] || [ "$connections_after" != "$connections_before" ]; then
  echo "redan levererade rapporter kostade $((requests_after - requests_before)) anrop" >&2
  exit 1
fi
cat "$out/send-all-flat-first.md" "$out/send-all-flat-again.md"
