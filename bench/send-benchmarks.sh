#!/usr/bin/env bash
# Whole-process benchmarks of `kalvero-deliver-sandbox send` against the local stand-in service
# over HTTPS on 127.0.0.1:
#   (a) time of one send with --with-pdf and three 1 MB PDF files, next to one curl process that
#       makes the same eight requests over one kept-alive connection (goal: at most 1.3x);
#   (b) peak resident memory of a send with one 50 MB PDF file (goal: file size + 40 MB);
#   (c) TLS handshakes of one send with three PDF files, from the stand-in's counters
#       (goal: one full handshake, every later connection resumed).
# Usage: bench/send-benchmarks.sh [build-dir]   (results in $build/bench-results/)
# Needs hyperfine, curl, python3 and /usr/bin/time (bash scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(realpath "$build/bin")
out=$(realpath -m "$build/bench-results")
sample=$(realpath samples/z-report/Z0042.si)
company="Kafé Åkerö AB"
runs=${SEND_BENCH_RUNS:-30}

source bench/stand-in.sh
require_tools hyperfine curl python3 /usr/bin/time
require_programs "$bin/kalvero-sandbox" "$bin/kalvero-deliver-sandbox"

mkdir -p "$out"
rm -f "$out"/send-round-*
umask 077

# A valid single-page PDF 1.4 with the given text lines (Helvetica, WinAnsiEncoding), padded with
# an unreferenced stream of random bytes up to at least `size` bytes when size > 0.
make_pdf() {  # make_pdf FILE SIZE LINE...
  python3 - "$@" <<'PY'
import os, sys
path, size, lines = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

def pdf_string(text):
    out = bytearray(b"(")
    for b in text.encode("cp1252"):
        if b in b"()\\":
            out += b"\\" + bytes([b])
        elif b < 32 or b > 126:
            out += b"\\%03o" % b
        else:
            out.append(b)
    return bytes(out + b")")

content = b"BT /F1 12 Tf 16 TL 56 780 Td\n" + b"".join(pdf_string(l) + b" Tj T*\n" for l in lines) + b"ET\n"
objects = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
    b"/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
    b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
]
if size > 0:
    padding = os.urandom(size)
    objects.append(b"<< /Length %d >>\nstream\n" % len(padding) + padding + b"\nendstream")
pdf = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for number, body in enumerate(objects, start=1):
    offsets.append(len(pdf))
    pdf += b"%d 0 obj\n" % number + body + b"\nendobj\n"
xref = len(pdf)
pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
pdf += b"".join(b"%010d 00000 n \n" % o for o in offsets)
pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
with open(path, "wb") as f:
    f.write(pdf)
PY
}

counter() {  # counter URL NAME
  curl -sS --fail --cacert "$ca" "$1/control/state" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["counters"].get(sys.argv[1], 0))' "$2"
}

make_certs_and_keys

# The voucher directories: three 1 MB PDF files, and one 50 MB PDF file.
mkdir -p "$work/three" "$work/large"
cp "$sample" "$work/three/Z0042.si"
cp "$sample" "$work/large/Z0042.si"
for name in a b c; do
  make_pdf "$work/three/$name.pdf" $((1024 * 1024)) "Bilaga $name"
done
make_pdf "$work/large/stor.pdf" $((50 * 1024 * 1024)) "Stor bilaga"
large_bytes=$(stat -c %s "$work/large/stor.pdf")

# One stand-in serves the program and curl alike; each has tokens of its own.
start_sandbox

export KALVERO_KEYS="$work/keys.json" KALVERO_TOKENS="$work/tokens.json"
export KALVERO_SANDBOX_URL="$url" KALVERO_SANDBOX_CA="$ca"
issue_tokens "$url" "$work/tokens.json" >/dev/null
curl_token=$(issue_tokens "$url" "$work/curl-tokens.json")

# --- the curl floor -----------------------------------------------------------------------------
# The voucher document the program sends for the sample, and three connection bodies. The file
# ids the inbox hands out are not known in advance, so before each curl run three small files
# are put in the inbox and the connections name those (to voucher Z1, posted here once); every
# connection request of the timed run is then one the service carries out.
python3 - "$work" <<'PY'
import json, sys
rows = [(1910, 124500), (1580, 931857), (1930, 272500), (3001, -790100), (2611, -197525),
        (3002, -304671), (2621, -36561)]
doc = {"Voucher": {"VoucherSeries": "Z", "TransactionDate": "2025-03-14",
                   "Description": "Z-rapport 42 kassa 1",
                   "VoucherRows": [{"Account": a, ("Debit" if m >= 0 else "Credit"): abs(m) / 100.0}
                                   for a, m in rows]}}
open(sys.argv[1] + "/voucher.json", "w", encoding="utf-8").write(
    json.dumps(doc, ensure_ascii=False, separators=(",", ":")))
PY
curl_common=(-sS --fail --http1.1 --cacert "$ca" -o /dev/null -H "Authorization: Bearer $curl_token"
  -H "Accept: application/json" -H "Expect:")
curl "${curl_common[@]}" -H "Content-Type: application/json" --data-binary "@$work/voucher.json" \
  "$url/3/vouchers?financialyear=2"
make_pdf "$work/tiny.pdf" 0 "Liten"
cat >"$work/prepare-curl.sh" <<EOF
set -eu
for i in 1 2 3; do
  curl -sS --fail --http1.1 --cacert "$ca" -H "Authorization: Bearer $curl_token" \\
    -H "Accept: application/json" -F "file=@$work/tiny.pdf;type=application/pdf" \\
    "$url/3/inbox" |
    python3 -c 'import json,sys; print(json.dumps({"VoucherFileConnection": {"FileId": json.load(sys.stdin)["File"]["Id"], "VoucherSeries": "Z", "VoucherNumber": 1}}, separators=(",", ":")))' \\
    >"$work/connection-\$i.json"
done
EOF
curl_args=(curl "${curl_common[@]}" "$url/3/financialyears"
  --next "${curl_common[@]}" -H "Content-Type: application/json" --data-binary "@$work/voucher.json"
  "$url/3/vouchers?financialyear=2")
for i in 1 2 3; do
  name=$(printf '%s' abc | cut -c"$i")
  curl_args+=(--next "${curl_common[@]}" -F "file=@$work/three/$name.pdf;type=application/pdf"
    "$url/3/inbox"
    --next "${curl_common[@]}" -H "Content-Type: application/json"
    --data-binary "@$work/connection-$i.json" "$url/3/voucherfileconnections?financialyear=2")
done
# The same eight requests, each on a new connection (the server closes it after answering), as
# the program sends every state-changing request: shows what that choice costs.
fresh_args=()
for arg in "${curl_args[@]}"; do
  fresh_args+=("$arg")
  if [ "$arg" = "Expect:" ]; then fresh_args+=(-H "Connection: close"); fi
done
# hyperfine -N splits its command on white space with shell quoting rules.
curl_command=$(printf '%q ' "${curl_args[@]}")
fresh_command=$(printf '%q ' "${fresh_args[@]}")

# Check once that each side does all of its work before timing it.
bash "$work/prepare-curl.sh"
before=$(counter "$url" connections)
"${curl_args[@]}"
if [ "$(($(counter "$url" connections) - before))" -ne 1 ]; then
  echo "curl använde mer än en anslutning för de åtta anropen" >&2
  exit 1
fi
bash "$work/prepare-curl.sh"
before=$(counter "$url" connections)
"${fresh_args[@]}"
if [ "$(($(counter "$url" connections) - before))" -ne 8 ]; then
  echo "curl med Connection: close använde inte åtta anslutningar" >&2
  exit 1
fi
KALVERO_JOURNAL="$work/check.db" "$bin/kalvero-deliver-sandbox" send "$company" \
  "$work/three/Z0042.si" --with-pdf >"$work/send.out" 2>"$work/send.err"
if [ "$(grep -c '^Bilaga: ' "$work/send.out")" -ne 3 ] || [ -s "$work/send.err" ]; then
  echo "send bifogade inte de tre filerna:" >&2
  cat "$work/send.out" "$work/send.err" >&2
  exit 1
fi

# Several short rounds instead of one long one, so that a change of load on a shared machine
# hits every command alike.
journal="$work/journal.db"
rounds=${SEND_BENCH_ROUNDS:-5}
for round in $(seq "$rounds"); do
  hyperfine -N --style basic --warmup 1 --runs "$(( (runs + rounds - 1) / rounds ))" \
    --export-json "$out/send-round-$round.json" \
    --prepare "rm -f $journal $journal-wal $journal-shm" \
    -n send-with-3-pdf \
    "env KALVERO_JOURNAL=$journal $bin/kalvero-deliver-sandbox send '$company' $work/three/Z0042.si --with-pdf" \
    --prepare "bash $work/prepare-curl.sh" \
    -n curl-8-requests "$curl_command" \
    --prepare "bash $work/prepare-curl.sh" \
    -n curl-8-fresh-connections "$fresh_command" >"$out/send-round-$round.txt"
done

# --- (c) handshakes of one send -------------------------------------------------------------
rm -f "$journal" "$journal-wal" "$journal-shm"
declare -A start
for name in connections tls_full_handshakes tls_resumed_sessions; do
  start[$name]=$(counter "$url" "$name")
done
KALVERO_JOURNAL="$journal" "$bin/kalvero-deliver-sandbox" send "$company" \
  "$work/three/Z0042.si" --with-pdf >/dev/null
declare -A used
for name in connections tls_full_handshakes tls_resumed_sessions; do
  used[$name]=$(($(counter "$url" "$name") - start[$name]))
done

# --- (b) peak memory --------------------------------------------------------------------------
peak_kb() {  # peak_kb SIE-FILE: maximum resident set of one send, in KB
  rm -f "$work/mem.db" "$work/mem.db-wal" "$work/mem.db-shm"
  KALVERO_JOURNAL="$work/mem.db" /usr/bin/time -f %M -o "$work/time.out" \
    "$bin/kalvero-deliver-sandbox" send "$company" "$1" --with-pdf >"$work/mem.out" 2>"$work/mem.err"
  if ! grep -q '^Bilaga: ' "$work/mem.out"; then
    echo "send med $1 bifogade ingenting:" >&2
    cat "$work/mem.out" "$work/mem.err" >&2
    exit 1
  fi
  tail -n 1 "$work/time.out"
}
mkdir -p "$work/small"
cp "$sample" "$work/small/Z0042.si"
make_pdf "$work/small/liten.pdf" 0 "Liten bilaga"
small_kb=$(peak_kb "$work/small/Z0042.si")
large_kb=$(peak_kb "$work/large/Z0042.si")

python3 - "$out" "$large_bytes" "$small_kb" "$large_kb" "${used[connections]}" \
  "${used[tls_full_handshakes]}" "${used[tls_resumed_sessions]}" <<'PY'
import json, os, statistics, sys
out = sys.argv[1]
large_bytes, small_kb, large_kb, connections, full, resumed = map(int, sys.argv[2:])
times = {}
rounds = sorted(f for f in os.listdir(out) if f.startswith("send-round-") and f.endswith(".json"))
for name in rounds:
    for r in json.load(open(os.path.join(out, name)))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])
median = lambda xs: statistics.median(xs)
send = median(times["send-with-3-pdf"])
floor = median(times["curl-8-requests"])
fresh = median(times["curl-8-fresh-connections"])
ratio = send / floor
limit_kb = large_bytes / 1024 + 40 * 1024
summary = {
    "send_median_s": send, "curl_median_s": floor, "curl_fresh_connections_median_s": fresh,
    "ratio": ratio, "runs_each": len(times["send-with-3-pdf"]),
    "peak_kb_50mb_pdf": large_kb, "peak_kb_tiny_pdf": small_kb, "pdf_bytes": large_bytes,
    "connections": connections, "tls_full_handshakes": full, "tls_resumed_sessions": resumed,
}
json.dump(summary, open(os.path.join(out, "send-summary.json"), "w"), indent=2)
def verdict(ok):
    return "ok" if ok else "MISSAT"
print()
print("send --with-pdf, 3 x 1 MB: %.1f ms (median of %d), curl with the same 8 requests on one "
      "connection: %.1f ms; %.2fx (goal <= 1.3x: %s)" % (
          send * 1e3, len(times["send-with-3-pdf"]), floor * 1e3, ratio, verdict(ratio <= 1.3)))
print("  curl with each request on a new connection: %.1f ms (send is %.2fx that)" % (
    fresh * 1e3, send / fresh))
print("peak memory, send with a %.1f MB PDF: %.1f MB (goal <= %.1f MB: %s); "
      "with a tiny PDF: %.1f MB" % (large_bytes / 2**20, large_kb / 1024, limit_kb / 1024,
                                    verdict(large_kb <= limit_kb), small_kb / 1024))
print("TLS per send with 3 PDF: %d connections, %d full handshakes, %d resumed (goal 1 full, "
      "the rest resumed: %s)" % (connections, full, resumed,
                                 verdict(full == 1 and resumed == connections - 1)))
PY
