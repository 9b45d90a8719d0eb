#!/usr/bin/env bash
# Whole-process benchmarks of kalvero-deliver next to their floors, with hyperfine:
#   import-ndjson of 20,000 delivered lines vs the same INSERT/UPDATE statements in sqlite3,
#   list of a 100,000-row journal vs sqlite3 printing the same query (also in turns, paired),
#   check of the sample Z report vs a do-nothing program linked like ours and vs sqlite3.
# Usage: bench/cli-benchmarks.sh [build-dir]   (results in $build/bench-results/)
set -euo pipefail
cd "$(dirname "$0")/.."
sample=$(realpath samples/z-report/Z0042.si)
build=${1:-build}
bin=$(realpath "$build/bin")
out=$(realpath -m "$build/bench-results")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
cd "$work"

# --- import-ndjson -------------------------------------------------------------------------
python3 - "$PWD" <<'PY'
import sys, os
d = sys.argv[1]
schema = """CREATE TABLE IF NOT EXISTS deliveries (
    tenant TEXT NOT NULL, local_id TEXT NOT NULL, state TEXT NOT NULL, claimed_at TEXT NOT NULL,
    settled_at TEXT, sie_path TEXT, pdf_path TEXT, voucher_series TEXT, voucher_number INTEGER,
    financial_year INTEGER, reason TEXT, PRIMARY KEY (tenant, local_id));"""
with open(os.path.join(d, "old.ndjson"), "w") as f, open(os.path.join(d, "floor.sql"), "w") as s:
    s.write("PRAGMA journal_mode = WAL;\nPRAGMA synchronous = FULL;\n" + schema + "\n")
    for i in range(20000):
        f.write('{"event":"delivered","tenant":"Kafé Åkerö AB","local_id":"Z%d","voucher_series":"A","voucher_number":%d,"financial_year":3}\n' % (i, i))
        s.write("INSERT INTO deliveries (tenant, local_id, state, claimed_at, sie_path) VALUES ('Kafé Åkerö AB', 'Z%d', 'claimed', '2026-01-01T00:00:00.123456+00:00', '');\n" % i)
        s.write("UPDATE deliveries SET state = 'delivered', settled_at = '2026-01-01T00:00:00.123456+00:00', voucher_series = 'A', voucher_number = %d, financial_year = 3 WHERE tenant = 'Kafé Åkerö AB' AND local_id = 'Z%d';\n" % (i, i))
PY
hyperfine --runs 5 --export-json "$out/import.json" \
  --prepare 'rm -f import.db import.db-wal import.db-shm floor.db floor.db-wal floor.db-shm' \
  -n import-ndjson "KALVERO_JOURNAL=import.db $bin/kalvero-deliver import-ndjson old.ndjson > /dev/null" \
  -n sqlite3-floor "sqlite3 floor.db < floor.sql > /dev/null"

# --- list -----------------------------------------------------------------------------------
rm -f list.db*
KALVERO_JOURNAL=list.db "$bin/kalvero-deliver" list > /dev/null
sqlite3 list.db "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
  INSERT INTO deliveries (tenant, local_id, state, claimed_at, sie_path, voucher_series, voucher_number, financial_year, settled_at, pdf_path)
  SELECT 'Kafé Åkerö AB', 'Z' || i, CASE i % 10 WHEN 0 THEN 'claimed' WHEN 1 THEN 'refused' ELSE 'delivered' END,
         printf('2026-01-01T00:%02d:%02d.%06d+00:00', i / 6000, (i / 100) % 60, i), 'in/z.si', 'A', i, 3,
         '2026-01-01T01:00:00+00:00', CASE i % 3 WHEN 0 THEN 'in/a.pdf' ELSE NULL END FROM n;"
hyperfine --warmup 2 --runs 10 --export-json "$out/list.json" \
  -n list "KALVERO_JOURNAL=list.db $bin/kalvero-deliver list > list.out" \
  -n sqlite3-floor "sqlite3 list.db 'SELECT tenant, local_id, state, voucher_series, voucher_number, financial_year, sie_path, pdf_path, settled_at FROM deliveries ORDER BY claimed_at' > list-floor.out"

# The same two side by side, in turns (each round in the other order), as ratios of each
# round's pair: on a shared machine the load moves between hyperfine's two blocks of runs, and
# the ratio of their medians moves with it.
python3 - "$bin/kalvero-deliver" 30 > "$out/list-paired.txt" <<'PY'
import os, statistics, subprocess, sys, time
program, rounds = sys.argv[1], int(sys.argv[2])
query = ("SELECT tenant, local_id, state, voucher_series, voucher_number, financial_year, "
         "sie_path, pdf_path, settled_at FROM deliveries ORDER BY claimed_at")
commands = {"list": ([program, "list"], dict(os.environ, KALVERO_JOURNAL="list.db")),
            "sqlite3-floor": (["sqlite3", "list.db", query], dict(os.environ))}
def run(name):
    argv, env = commands[name]
    with open(name + ".paired.out", "wb") as sink:
        start = time.perf_counter()
        child = subprocess.Popen(argv, env=env, stdout=sink)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit("%s failed" % name)
    return wall, usage.ru_utime + usage.ru_stime
for name in commands:
    run(name)
wall, cpu = [], []
for i in range(rounds):
    order = list(commands) if i % 2 == 0 else list(reversed(commands))
    times = {name: run(name) for name in order}
    wall.append(times["list"][0] / times["sqlite3-floor"][0])
    cpu.append(times["list"][1] / times["sqlite3-floor"][1])
print("list / sqlite3 floor, %d rounds in turns: wall %.2fx ± %.2f, processor time %.2fx ± %.2f" % (
    rounds, statistics.mean(wall), statistics.stdev(wall), statistics.mean(cpu), statistics.stdev(cpu)))
PY

# --- check ----------------------------------------------------------------------------------
KALVERO_JOURNAL=check.db "$bin/kalvero-deliver" list > /dev/null
hyperfine --warmup 5 --runs 50 -N --export-json "$out/check.json" \
  -n check "env KALVERO_JOURNAL=check.db $bin/kalvero-deliver check 'Kafé Åkerö AB' $sample" \
  -n floor-program "env $bin/floor-program" \
  -n sqlite3-row "env sqlite3 check.db 'SELECT state FROM deliveries WHERE tenant = 1 AND local_id = 2'"

python3 - "$out" <<'PY'
import json, sys, os
out = sys.argv[1]
def medians(name):
    r = json.load(open(os.path.join(out, name)))["results"]
    return {x["command"]: x["median"] for x in r}
imp = medians("import.json"); lst = medians("list.json"); chk = medians("check.json")
print("import-ndjson: %.0f lines/s, %.2fx the sqlite3 floor" % (20000 / imp["import-ndjson"], imp["import-ndjson"] / imp["sqlite3-floor"]))
print("list of 100,000 rows: %.3f s, %.2fx the sqlite3 floor" % (lst["list"], lst["list"] / lst["sqlite3-floor"]))
print(open(os.path.join(out, "list-paired.txt")).read().strip())
print("check: %.2f ms, %.2fx the do-nothing program (%.2f ms), %.2fx sqlite3 (%.2f ms)" % (
    chk["check"] * 1e3, chk["check"] / chk["floor-program"], chk["floor-program"] * 1e3,
    chk["check"] / chk["sqlite3-row"], chk["sqlite3-row"] * 1e3))
PY
