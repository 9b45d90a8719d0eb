#!/usr/bin/env bash
# The main job on a fresh machine: set up, build, then connect a company and deliver the bundled
# sample Z report with its PDF files to the local stand-in service over HTTPS, run a night
# (send-all over two companies' folders) and the morning's status after it, and show what the
# journal and the service hold afterwards. Everything the demo writes lives in build/demo/,
# which is made anew on each run.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }

step "bash scripts/setup.sh"
bash scripts/setup.sh
step "cmake: configure and build into build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" | tail -n 1

bin=build/bin
demo=build/demo
rm -rf "$demo"
mkdir -p "$demo"
company="Kafé Åkerö AB"
sample=samples/z-report/Z0042.si

sandbox_pid=""
connect_pid=""
stop_sandbox() {
  if [ -n "$connect_pid" ]; then
    kill "$connect_pid" 2>/dev/null || true
    connect_pid=""
  fi
  if [ -n "$sandbox_pid" ]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
    sandbox_pid=""
  fi
}
trap stop_sandbox EXIT

step "kalvero-sandbox: the stand-in service over HTTPS on a free port"
"$bin/kalvero-sandbox" --make-cert "$demo/certs"
# The service prints its address as the first line of standard output.
exec {sandbox_out}< <(exec "$bin/kalvero-sandbox" --state-dir "$demo/service" --port 0 \
  --tls "$demo/certs/cert.pem" "$demo/certs/key.pem" --consent approve 2>"$demo/service.log")
sandbox_pid=$!
if ! read -r -t 30 url <&"$sandbox_out" || [ -z "$url" ]; then
  echo "kalvero-sandbox startade inte:" >&2
  cat "$demo/service.log" >&2
  exit 1
fi
echo "$url"

export KALVERO_SANDBOX_URL="$url" KALVERO_SANDBOX_CA="$demo/certs/ca.pem"
export KALVERO_KEYS="$demo/keys.json" KALVERO_TOKENS="$demo/tokens.json"
export KALVERO_JOURNAL="$demo/deliveries.db"

# The loopback port the setup program listens on for the consent redirect.
callback_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(
  umask 077
  cat >"$KALVERO_KEYS" <<EOF
{
  "client_id": "sandbox-client",
  "client_secret": "sandbox-secret",
  "redirect_uri": "http://127.0.0.1:$callback_port/callback"
}
EOF
)

# Connects a company through the consent flow, curl playing the browser.
connect_company() {
  local name=$1 line consent="" connect_status=0
  step "kalvero-setup-sandbox connect \"$name\" --scope \"bookkeeping inbox connectfile\""
  exec {connect_out}< <(exec "$bin/kalvero-setup-sandbox" connect "$name" \
    --scope "bookkeeping inbox connectfile" 2>&1)
  connect_pid=$!
  while IFS= read -r line <&"$connect_out"; do
    printf '%s\n' "$line"
    case "$line" in
      "  http"*) consent=${line#  } ;;
      "Väntar på svar"*) break ;;
    esac
  done
  if [ -z "$consent" ]; then
    wait "$connect_pid" || true
    connect_pid=""
    echo "connect skrev ingen adress att godkänna" >&2
    exit 1
  fi

  step "curl -sS -L <the address above>   (the browser: consent, then the redirect to connect)"
  curl -sS -L --cacert "$KALVERO_SANDBOX_CA" "$consent"
  echo

  step "(connect, continued)"
  cat <&"$connect_out"
  wait "$connect_pid" || connect_status=$?
  connect_pid=""
  if [ "$connect_status" -ne 0 ]; then
    echo "connect misslyckades" >&2
    exit 1
  fi
}

connect_company "$company"

step "kalvero-deliver-sandbox check \"$company\" $sample"
"$bin/kalvero-deliver-sandbox" check "$company" "$sample"

step "kalvero-deliver-sandbox send \"$company\" $sample --with-pdf"
"$bin/kalvero-deliver-sandbox" send "$company" "$sample" --with-pdf

step "kalvero-deliver-sandbox list"
"$bin/kalvero-deliver-sandbox" list

# The service's series and number for the voucher, as the journal recorded them.
delivered=$(python3 - "$KALVERO_JOURNAL" "$company" <<'PY'
import sqlite3, sys
row = sqlite3.connect(sys.argv[1]).execute(
    "SELECT voucher_series, voucher_number FROM deliveries WHERE tenant = ? AND local_id = 'Z42'",
    (sys.argv[2],)).fetchone()
print("%s%d" % row)
PY
)
step "kalvero-deliver-sandbox trace \"$company\" $delivered"
"$bin/kalvero-deliver-sandbox" trace "$company" "$delivered"

step "kalvero-deliver-sandbox send \"$company\" $sample --with-pdf   (again)"
"$bin/kalvero-deliver-sandbox" send "$company" "$sample" --with-pdf | tee "$demo/second-send.out"
grep -q '^Redan levererat som ' "$demo/second-send.out"

# The night: two companies' export folders. The café's register writes every Z report with its
# PDF files into one flat folder; the bakery's report books to an account the service does not
# know, so it needs the operator in the morning.
bakery="Bageriet i Ystad HB"
connect_company "$bakery"
# A one-voucher Z report in PC8 (é is 0x82): 125.00 from the till to the account.
z_report() {
  printf '#FLAGGA 0\r\n#FORMAT PC8\r\n#SIETYP 4\r\n#VER Z %s 20250315 "%s"\r\n{\r\n' "$1" "$2"
  printf '   #TRANS 1930 {} 125.00\r\n   #TRANS %s {} -125.00\r\n}\r\n' "$3"
}
mkdir -p "$demo/kassa/kafe" "$demo/kassa/bageri/2025-03-15"
z_report 43 $'Kaf\x82 dag 43' 3001 >"$demo/kassa/kafe/Z0043.si"
z_report 44 $'Kaf\x82 dag 44' 3001 >"$demo/kassa/kafe/Z0044.si"
printf '%%PDF-1.4 Z0043\n' >"$demo/kassa/kafe/Z0043.pdf"
printf '%%PDF-1.4 Z0044\n' >"$demo/kassa/kafe/Z0044-kvitto.pdf"
printf '%%PDF-1.4 Z0044 kort\n' >"$demo/kassa/kafe/Z0044 kort.pdf"
z_report 7 'Bageri dag 7' 9100 >"$demo/kassa/bageri/2025-03-15/z7.si"
settings="$PWD/$demo/nightly.env"
printf '%s\n' "KALVERO_KEYS=$PWD/$KALVERO_KEYS" "KALVERO_TOKENS=$PWD/$KALVERO_TOKENS" \
  "KALVERO_JOURNAL=$PWD/$KALVERO_JOURNAL" "COMPANY=$company" "FOLDER=$PWD/$demo/kassa/kafe" \
  "COMPANY=$bakery" "FOLDER=$PWD/$demo/kassa/bageri" >"$settings"

step "cat $demo/nightly.env"
cat "$settings"

step "kalvero-deliver-sandbox send-all $demo/nightly.env   (the night; 1: something needs the operator)"
night_status=0
"$bin/kalvero-deliver-sandbox" send-all "$settings" || night_status=$?
echo "(slutstatus $night_status)"
[ "$night_status" = 1 ]

step "kalvero-deliver-sandbox status --settings $demo/nightly.env   (the morning after)"
morning_status=0
"$bin/kalvero-deliver-sandbox" status --settings "$settings" || morning_status=$?
echo "(slutstatus $morning_status)"
[ "$morning_status" = 1 ]

step "kalvero-deliver-sandbox status --settings $demo/nightly.env --json"
"$bin/kalvero-deliver-sandbox" status --settings "$settings" --json || true

step "what the service holds (GET /control/state)"
curl -sS --fail --cacert "$KALVERO_SANDBOX_CA" "$url/control/state" | python3 -c '
import json, sys
state = json.load(sys.stdin)
companies = {c["id"]: c["name"] for c in state["companies"]}
files = {f["id"]: f["name"] for f in state["files"]}
for v in state["vouchers"]:
    print("voucher     %s%d for the company %s, financial year %d, %s, \"%s\"" % (
        v["series"], v["number"], companies[v["company"]], v["year"], v["date"], v["description"]))
    for r in v["rows"]:
        print("              %d %12.2f" % (r["Account"], r["amount_ore"] / 100))
for f in state["files"]:
    print("file        %s, %d bytes" % (f["name"], f["size"]))
for c in state["connections"]:
    print("connection  %s -> %s%d" % (files[c["file_id"]], c["series"], c["number"]))
requests = state["counters"]["requests"]
print("requests    " + ", ".join("%s: %d" % (k, n) for k, n in sorted(requests.items())))
'

step "stop the stand-in"
stop_sandbox
echo "stopped"
