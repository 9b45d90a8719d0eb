# Sourced by the whole-process benchmarks: the stand-in service over TLS on a free port, with its
# state in memory, and a work folder that goes with it, with checks for the tools and programs a
# benchmark needs. Needs $build and $bin (the built programs) and
# $company; sets $work, $ca, $url and $sandbox_pid. Everything ends when the script exits.
# Stops the benchmark (exit 2) when a tool it needs is missing.
require_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$tool saknas - kör: bash scripts/setup.sh" >&2
      exit 2
    fi
  done
}

# Stops the benchmark (exit 2) when a built program it runs is missing.
require_programs() {
  local file
  for file in "$@"; do
    if [ ! -x "$file" ]; then
      echo "$file saknas - bygg först: cmake --build $build --target $(basename "$file")" >&2
      exit 2
    fi
  done
}

work=$(mktemp -d)
sandbox_pid=""
cleanup() {
  if [ -n "$sandbox_pid" ]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Makes the stand-in's certificates and the keys file $work/keys.json.
make_certs_and_keys() {
  "$bin/kalvero-sandbox" --make-cert "$work/certs" >/dev/null
  ca="$work/certs/ca.pem"
  python3 - "$work/keys.json" <<'PY'
import json, sys
json.dump({"client_id": "sandbox-client", "client_secret": "sandbox-secret",
           "redirect_uri": "http://127.0.0.1:8099/callback"}, open(sys.argv[1], "w"))
PY
}

# Starts the stand-in (it writes no file while the benchmarks run); sets $url and $sandbox_pid.
start_sandbox() {
  exec {fd}< <(exec "$bin/kalvero-sandbox" --port 0 \
    --tls "$work/certs/cert.pem" "$work/certs/key.pem" --consent approve 2>"$work/sandbox.err")
  sandbox_pid=$!
  if ! read -r -t 30 url <&"$fd" || [ -z "$url" ]; then
    echo "kalvero-sandbox startade inte:" >&2
    cat "$work/sandbox.err" >&2
    exit 1
  fi
}

# Issues tokens for the company at the stand-in and prints the access token; writes the token
# store FILE for it.
issue_tokens() {  # issue_tokens URL FILE
  local answer
  answer=$(curl -sS --fail --cacert "$ca" -H 'Content-Type: application/json' \
    --data-binary "$(python3 -c 'import json,sys; print(json.dumps({"company": sys.argv[1], "lifetime": 86400}))' "$company")" \
    "$1/control/issue")
  python3 - "$2" "$company" "$answer" <<'PY'
import json, sys, datetime
path, company, answer = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=answer["expires_in"])
store = {"tenants": {company: {
    "access_token": answer["access_token"], "refresh_token": answer["refresh_token"],
    "expires_at": expires.strftime("%Y-%m-%dT%H:%M:%SZ"), "scope": answer["scope"]}}}
with open(path, "w", encoding="utf-8") as f:
    json.dump(store, f, ensure_ascii=False, indent=2)
print(answer["access_token"])
PY
}
