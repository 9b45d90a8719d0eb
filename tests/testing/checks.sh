# Sourced by the shell checks (the Debian package, its throwaway root, the Windows installer):
# failures are counted and each is one "FEL:" line on standard error, so that one run shows them
# all; the script ends with its count.
failures=0
fail() {
  printf 'FEL: %s\n' "$*" >&2
  failures=$((failures + 1))
}
# Compares two texts byte for byte; shows both when they differ.
expect_eq() {
  local what=$1 got=$2 want=$3
  if [[ $got != "$want" ]]; then
    fail "$what"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") >&2
  fi
}
