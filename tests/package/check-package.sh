#!/usr/bin/env bash
# Checks the Debian package as an operator gets it: extracted with dpkg-deb into a temporary
# root, its control fields, file list and maintainer scripts, both programs run from there, both
# manual pages read with man, the completion sourced in a non-interactive bash, the systemd units
# verified, and lintian without errors or warnings. check-root.sh installs it into a Debian root.
#
#   check-package.sh PACKAGE.deb VERSION SOURCE_DIR BUILT_BIN_DIR
set -uo pipefail

deb=$1 version=$2 source_dir=$3 built_bin=$4
source "$(dirname "${BASH_SOURCE[0]}")/../testing/checks.sh"

[[ -f $deb ]] || { fail "paketet $deb finns inte (bygg det med bash scripts/package.sh)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
dpkg-deb -x "$deb" "$root" || { fail "dpkg-deb -x"; exit 1; }

# --- Control fields: name, version from the project, dependencies found by dpkg-shlibdeps
expect_eq "Package" "$(dpkg-deb -f "$deb" Package)" kalvero
expect_eq "Version" "$(dpkg-deb -f "$deb" Version)" "$version"
expect_eq "Architecture" "$(dpkg-deb -f "$deb" Architecture)" amd64
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=" $(sed -e 's/ ([^)]*)//g' -e 's/,//g' <<<"$depends") "
for library in libc6 libcurl4 libsqlite3-0 libssl3 libutf8proc2 libfmt9 libstdc++6; do
  [[ $depends_names == *" $library "* ]] || fail "Depends saknar $library: $depends"
done
[[ $(basename "$deb") == "kalvero_${version}_amd64.deb" ]] || fail "filnamn $(basename "$deb")"

# --- Exactly these files: the shipped programs, their documentation and the nightly delivery,
# no stand-in
expected_files='./etc/kalvero/nightly.env
./usr/bin/kalvero-deliver
./usr/bin/kalvero-setup
./usr/lib/systemd/system/kalvero-deliver-nightly.service
./usr/lib/systemd/system/kalvero-deliver-nightly.timer
./usr/lib/sysusers.d/kalvero.conf
./usr/share/bash-completion/completions/kalvero-deliver
./usr/share/bash-completion/completions/kalvero-setup
./usr/share/doc/kalvero/changelog.gz
./usr/share/doc/kalvero/copyright
./usr/share/man/man1/kalvero-deliver.1.gz
./usr/share/man/man1/kalvero-setup.1.gz'
expect_eq "filerna i paketet" "$(cd "$root" && find . -type f | LC_ALL=C sort)" "$expected_files"
for shipped in etc/kalvero/nightly.env:nightly.env \
  usr/lib/systemd/system/kalvero-deliver-nightly.service:kalvero-deliver-nightly.service \
  usr/lib/systemd/system/kalvero-deliver-nightly.timer:kalvero-deliver-nightly.timer \
  usr/lib/sysusers.d/kalvero.conf:kalvero.sysusers; do
  cmp -s "$root/${shipped%%:*}" "$source_dir/packaging/${shipped#*:}" ||
    fail "/${shipped%%:*} skiljer sig från packaging/${shipped#*:}"
done

# --- The nightly settings: a conffile whose every setting is a commented example, so that
# send-all refuses it until the operator fills it in
expect_eq "conffiles" "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" /etc/kalvero/nightly.env
settings=$(grep -v '^#' "$root/etc/kalvero/nightly.env" | grep -v '^$')
expect_eq "nightly.env: rader som inte är kommentarer" "$settings" ""
for key in KALVERO_KEYS KALVERO_TOKENS KALVERO_JOURNAL COMPANY FOLDER; do
  grep -q "^#$key=/\|^#$key=[^ ]" "$root/etc/kalvero/nightly.env" ||
    fail "nightly.env: exemplet #$key= saknas"
done
# The user the units run as comes from the sysusers.d file, which the postinst applies; no
# maintainer script enables or starts a unit.
[[ $(<"$root/usr/lib/sysusers.d/kalvero.conf") == *$'
u kalvero - '*' /var/lib/kalvero'* ]] ||
  fail "kalvero.conf skapar inte användaren kalvero med /var/lib/kalvero"
scripts=$work/control
mkdir -p "$scripts"
dpkg-deb -e "$deb" "$scripts"
grep -q '^[[:space:]]*systemd-sysusers kalvero.conf$' "$scripts/postinst" ||
  fail "postinst kör inte systemd-sysusers kalvero.conf"
if grep -v '^[[:space:]]*#' "$scripts/postinst" |
  grep -E 'deb-systemd-helper (enable|reenable)|systemctl .*(enable|start)|deb-systemd-invoke (start|restart)'; then
  fail "postinst slår på eller startar något"
fi
if grep -n 'rm .*/var/lib/kalvero\|userdel\|deluser' "$scripts/postrm" "$scripts/prerm"; then
  fail "prerm/postrm tar bort /var/lib/kalvero eller användaren"
fi
[[ $depends == "systemd | systemd-sysusers, "* ]] ||
  fail "Depends börjar inte med systemd | systemd-sysusers: $depends"

# --- Both programs, run from the extracted root in an empty folder
run_dir=$work/run
mkdir -p "$run_dir"
for program in kalvero-deliver kalvero-setup; do
  installed=$root/usr/bin/$program
  help=$(cd "$run_dir" && "$installed" help)
  status=$?
  expect_eq "$program help: status" "$status" 0
  expect_eq "$program help: samma text som det byggda programmet" "$help" \
    "$(cd "$run_dir" && "$built_bin/$program" help)"
  [[ $help == "$program - "* ]] || fail "$program help: första raden: ${help%%$'\n'*}"
  for word in --version version; do
    shown=$(cd "$run_dir" && "$installed" "$word")
    status=$?
    expect_eq "$program $word: status" "$status" 0
    [[ $shown =~ ^"$program $version"( \(git [0-9a-f]{12}\))?$ ]] ||
      fail "$program $word: \"$shown\""
  done
done

check=$(cd "$run_dir" && KALVERO_JOURNAL="$work/journal/deliveries.db" \
  "$root/usr/bin/kalvero-deliver" check "Kafé Åkerö AB" "$source_dir/samples/z-report/Z0042.si")
status=$?
expect_eq "check: status" "$status" 0
expect_eq "check av Z0042.si" "$check" "Verifikat Z42 - Z-rapport 42 kassa 1
Datum:     20250314
Rader:     7
  1910 debet     1245.00
  1580 debet     9318.57
  1930 debet     2725.00
  3001 kredit    7901.00
  2611 kredit    1975.25
  3002 kredit    3046.71
  2621 kredit     365.61
Balans:    ok

Status:    inte skickat - redo att levereras"

# --- Manual pages: read without warnings, and every command of the help text in the synopsis
for program in kalvero-deliver kalvero-setup; do
  page=$root/usr/share/man/man1/$program.1.gz
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >/dev/null)
  expect_eq "man $program: varningar" "$warnings" ""
  text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
  [[ $text == *"$program - "* ]] || fail "man $program: ingen NAMN-rad"
  synopsis=$(sed -n '/^SYNOPSIS/,/^[A-ZÅÄÖ]/p' <<<"$text")
  while read -r command; do
    [[ $synopsis == *"$program $command"* ]] || fail "man $program: $command saknas i SYNOPSIS"
  done < <("$root/usr/bin/$program" help | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p')
  for section in BESKRIVNING KOMMANDON FILER MILJÖ AVSLUTNINGSSTATUS EXEMPEL; do
    grep -q "^$section" <<<"$text" || fail "man $program: avsnittet $section saknas"
  done
done

# --- Completion: each installed file registers its program in a non-interactive bash
for program in kalvero-deliver kalvero-setup; do
  replies=$(bash --norc --noprofile -c '
    source "$1"
    registered=$(complete -p "$2") || exit 3
    function=${registered#*-F }; function=${function%% *}
    COMP_WORDS=("$2" ""); COMP_CWORD=1
    "$function" "$2" "" "$2" || exit 4
    printf "%s\n" "${COMPREPLY[@]}"' bash \
    "$root/usr/share/bash-completion/completions/$program" "$program" | LC_ALL=C sort | tr '\n' ' ')
  case $program in
    kalvero-deliver) want='attach backup check help import-ndjson list send send-all settle status trace version ' ;;
    kalvero-setup) want='connect help list refresh remove version ' ;;
  esac
  expect_eq "komplettering av $program" "$replies" "$want"
done

# --- The systemd units as installed, verified in a root that has the system's units (for
# sysinit.target and the others they name), the package's units and its programs (ExecStart)
units_root=$work/units-root
mkdir -p "$units_root/usr/lib/systemd" "$units_root/usr/bin" "$units_root/etc"
cp -r /usr/lib/systemd/system "$units_root/usr/lib/systemd/"
cp "$root"/usr/lib/systemd/system/kalvero-deliver-nightly.* "$units_root/usr/lib/systemd/system/"
cp "$root"/usr/bin/kalvero-* "$units_root/usr/bin/"
verify=$(systemd-analyze verify --man=no --root="$units_root" \
  "$units_root/usr/lib/systemd/system/kalvero-deliver-nightly.timer" \
  "$units_root/usr/lib/systemd/system/kalvero-deliver-nightly.service" 2>&1) ||
  fail "systemd-analyze verify: $verify"
# Unknown keys are only reported: any output is a fault.
[[ -z $verify ]] || fail "systemd-analyze verify skrev: $verify"
expect_eq "ExecStart" "$(sed -n 's/^ExecStart=//p' "$root/usr/lib/systemd/system/kalvero-deliver-nightly.service")" \
  "/usr/bin/kalvero-deliver send-all /etc/kalvero/nightly.env"
grep -q '^Environment=' "$root/usr/lib/systemd/system/kalvero-deliver-nightly.service" &&
  fail "enheten sätter Environment="

# --- lintian: no error, no warning
if ! lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1); then
  fail "lintian:"
  printf '%s\n' "$lintian_out" >&2
fi
printf '%s\n' "$lintian_out"

if ((failures > 0)); then
  printf '%d fel\n' "$failures" >&2
  exit 1
fi
echo "paketet $deb: allt stämmer"
