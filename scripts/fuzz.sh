#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in build-fuzz/ (or $FUZZ_BUILD_DIR) with clang-16, libc++,
# ASan and UBSan, and runs them.
#
#   scripts/fuzz.sh build                    only build
#   scripts/fuzz.sh smoke                    replay every stored input, then a short fixed-seed
#                                            run of each target (for CI; fails on any crash)
#   scripts/fuzz.sh run SECONDS [TARGET...]  fuzz each target (all by default) for SECONDS,
#                                            one after another, adding new inputs to its corpus
#   scripts/fuzz.sh merge [TARGET...]        shrink each corpus to a small set of inputs with the
#                                            same coverage
#
# Targets are the fuzz/fuzz_*.cpp file names without "fuzz_" (sie, json_record, ...). Crash
# inputs land in <build>/crashes/; keep them in fuzz/corpus/<target>/ once fixed. The smoke
# run builds in build-fuzz-smoke/, the others in build-fuzz/ ($FUZZ_BUILD_DIR overrides both).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-smoke}"
source "$root/scripts/cache.sh"
shift || true
# The smoke run has its own quick build (no optimisation), the fuzzing runs an optimised one.
if [ "$mode" = smoke ]; then
  build="${FUZZ_BUILD_DIR:-$root/build-fuzz-smoke}"
  build_type=""
  extra_flags="-O0 -gline-tables-only"
else
  build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
  build_type=RelWithDebInfo
  extra_flags=""
fi
corpus_root="$root/fuzz/corpus"
crashes="$build/crashes"
smoke_runs="${FUZZ_SMOKE_RUNS:-20000}"
# Targets that write files on every input get fewer smoke runs.
declare -A smoke_runs_of=([credentials]=4000)

all_targets() {
  local f
  for f in "$root"/fuzz/fuzz_*.cpp; do
    f="$(basename "$f" .cpp)"
    echo "${f#fuzz_}"
  done
}

build_targets() {
  if ! command -v clang++-16 >/dev/null; then
    echo "clang++-16 saknas: kör bash scripts/setup.sh fuzz" >&2
    exit 2
  fi
  cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE="$build_type" -DKALVERO_FUZZ_FLAGS="$extra_flags" "${cmake_launchers[@]}" >/dev/null
  cmake --build "$build" -j2 >/dev/null
}

# Replays every stored input once; any crash, leak or sanitizer report fails the run.
replay() {
  local target="$1" dir="$corpus_root/$1"
  [ -d "$dir" ] || return 0
  local files=("$dir"/*)
  [ -e "${files[0]}" ] || return 0
  "$build/bin/fuzz_$target" -runs=0 "${files[@]}" >"$build/$target.replay.log" 2>&1 || {
    tail -n 40 "$build/$target.replay.log" >&2
    echo "fuzz_$target: a stored input fails" >&2
    return 1
  }
}

# Fuzzes one target; new inputs go to a scratch directory that is merged into the corpus.
fuzz_target() {
  local target="$1" shift_args=("${@:2}")
  local dir="$corpus_root/$target" scratch="$build/new/$target"
  mkdir -p "$dir" "$scratch" "$crashes"
  local dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  "$build/bin/fuzz_$target" "${shift_args[@]}" "${dict[@]}" \
    -artifact_prefix="$crashes/$target-" -print_final_stats=1 "$scratch" "$dir" \
    >"$build/$target.fuzz.log" 2>&1 || {
    tail -n 60 "$build/$target.fuzz.log" >&2
    echo "fuzz_$target: crash, input in $crashes/" >&2
    return 1
  }
}

# Keeps a small set of inputs with the corpus's coverage: every edge at each hit count while
# that stays within max_corpus_files, otherwise every edge alone.
max_corpus_files=300
merge_target() {
  local target="$1" dir="$corpus_root/$1" scratch="$build/new/$1" merged="$build/merged/$1"
  mkdir -p "$dir" "$scratch"
  local counters
  for counters in 1 0; do
    rm -rf "$merged" && mkdir -p "$merged"
    "$build/bin/fuzz_$target" -set_cover_merge=1 -use_counters=$counters "$merged" "$dir" "$scratch" \
      >"$build/$target.merge.log" 2>&1
    [ "$(ls "$merged" | wc -l)" -gt "$max_corpus_files" ] || break
  done
  rm -rf "$dir" "$scratch" && mv "$merged" "$dir"
}

case "$mode" in
  build)
    build_targets
    ;;
  smoke)
    start=$SECONDS
    build_targets
    status=0
    for t in $(all_targets); do
      replay "$t" || status=1
    done
    for t in $(all_targets); do
      # A fixed seed and a fixed number of runs: the same inputs on every machine. The new
      # inputs go to a scratch directory, never into the stored corpus.
      scratch="$build/smoke/$t"
      rm -rf "$scratch" && mkdir -p "$scratch" "$crashes"
      files=()
      [ -d "$corpus_root/$t" ] && files=("$corpus_root/$t")
      if ! "$build/bin/fuzz_$t" -seed=1 -runs="${smoke_runs_of[$t]:-$smoke_runs}" -max_len=4096 \
          -artifact_prefix="$crashes/$t-" "$scratch" "${files[@]}" >"$build/$t.smoke.log" 2>&1; then
        tail -n 60 "$build/$t.smoke.log" >&2
        echo "fuzz_$t: crash in the smoke run, input in $crashes/" >&2
        status=1
      fi
    done
    echo "fuzz smoke: $((SECONDS - start)) s, status $status"
    exit $status
    ;;
  run)
    seconds="${1:?usage: scripts/fuzz.sh run SECONDS [TARGET...]}"
    shift
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(all_targets)
    build_targets
    status=0
    for t in "${targets[@]}"; do
      fuzz_target "$t" -max_total_time="$seconds" || status=1
      merge_target "$t"
      grep -E '^stat::number_of_executed_units|^Done' "$build/$t.fuzz.log" | sed "s/^/$t: /" || true
      echo "$t: $(ls "$corpus_root/$t" | wc -l) corpus files"
    done
    exit $status
    ;;
  merge)
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(all_targets)
    build_targets
    for t in "${targets[@]}"; do merge_target "$t"; done
    ;;
  *)
    echo "usage: scripts/fuzz.sh build | smoke | run SECONDS [TARGET...] | merge [TARGET...]" >&2
    exit 2
    ;;
esac
