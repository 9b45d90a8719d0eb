#!/usr/bin/env bash
# Checks the Windows installer as an operator gets it: its tables (msiinfo), then under Wine in a
# fresh prefix of its own: msiexec /i /qn, the installed files, the folder on the system PATH,
# both programs started through PATH, the example nightly.env and the task definition as
# installed (schtasks registers it), then msiexec /x /qn, which must take the programs and the
# PATH entry away and leave C:\ProgramData\Kalvero\ as it was.
#
#   check-msi.sh PACKAGE.msi STAGED_DIR VERSION
#
# STAGED_DIR holds the files the MSI was built from (scripts/windows.sh msi: build-windows/msi/files).
# WINEPREFIX names the prefix's folder: it is removed and made anew.
set -uo pipefail

msi=$1 staged=$2 version=$3
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
: "${WINEPREFIX:?WINEPREFIX måste ange en mapp för Wine}"

source "$(dirname "${BASH_SOURCE[0]}")/../testing/checks.sh"
finish() {
  if ((failures > 0)); then
    printf 'MSI-kontrollerna: %d fel\n' "$failures" >&2
    exit 1
  fi
  echo "MSI-filen $msi: allt stämmer"
  exit 0
}

[[ -f $msi ]] || { fail "MSI-filen $msi finns inte (bygg den med bash scripts/windows.sh msi)"; finish; }
work=$(mktemp -d)
trap '"$wineserver" -k >/dev/null 2>&1; rm -rf "$work"' EXIT

# --- The tables -------------------------------------------------------------------------------

# One table's rows, without msiinfo's three header lines (names, types, table and key).
table() {
  msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4
}
property() {
  table Property | awk -F '\t' -v name="$1" '$1 == name { print $2 }'
}

expect_eq "Property ALLUSERS (installeras för hela datorn)" "$(property ALLUSERS)" 1
expect_eq "Property ProductVersion" "$(property ProductVersion)" "$version"
expect_eq "Property Manufacturer" "$(property Manufacturer)" kalvero-utvecklarna
# A new UpgradeCode would install a second Kalvero beside the old one instead of replacing it.
expect_eq "Property UpgradeCode" "$(property UpgradeCode)" "{3F0E6B52-8C1D-4A7E-9B35-6D2C71E4A0F8}"
[[ $(msiinfo suminfo "$msi") == *$'\nTemplate: x64;'* ]] ||
  fail "sammanfattningens Template är inte x64: $(msiinfo suminfo "$msi" | grep Template)"
expect_eq "Directory INSTALLDIR" "$(table Directory | awk -F '\t' '$1 == "INSTALLDIR"')" \
  $'INSTALLDIR\tProgramFiles64Folder\tKalvero'
not_64=$(table Component | awk -F '\t' 'int($4 / 256) % 2 == 0 { print $1 }')
expect_eq "komponenter utan 64-bitarsflaggan (256)" "$not_64" ""
expect_eq "Environment-tabellen" "$(table Environment)" \
  $'KalveroPath\t=-*PATH\t[~];[INSTALLDIR]\tDeliver'
expect_eq "PATH-radens komponent har kalvero-deliver.exe som nyckel" \
  "$(table Component | awk -F '\t' '$1 == "Deliver" { print $6 }')" DeliverExe
sequence() {
  table InstallExecuteSequence | awk -F '\t' -v action="$1" '$1 == action { print $3 }'
}
expect_eq "RemoveEnvironmentStrings i InstallExecuteSequence" "$(sequence RemoveEnvironmentStrings)" 3300
expect_eq "WriteEnvironmentStrings i InstallExecuteSequence" "$(sequence WriteEnvironmentStrings)" 5200
validate=$(sequence InstallValidate)
((${validate:-9999} < 3300)) || fail "InstallValidate ($validate) måste komma före RemoveEnvironmentStrings"
# The Application log's source Kalvero (root 2: HKLM), whose messages kalvero-deliver.exe holds,
# on a 64-bit component of its own whose key path is the message file's value (attribute 4).
event_key='SYSTEM\CurrentControlSet\Services\EventLog\Application\Kalvero'
expect_eq "Registry-tabellen (händelsekällan Kalvero)" \
  "$(table Registry | cut -f 2- | LC_ALL=C sort)" \
  "2	$event_key	EventMessageFile	[INSTALLDIR]kalvero-deliver.exe	EventSource
2	$event_key	TypesSupported	#7	EventSource"
read -r event_attributes event_key_path < <(table Component |
  awk -F '\t' '$1 == "EventSource" { print $4, $6 }')
expect_eq "händelsekällans komponent: attribut (64 bitar, nyckel i registret)" \
  "$event_attributes" 260
expect_eq "händelsekällans komponent: nyckelvärdet" \
  "$(table Registry | awk -F '\t' -v row="$event_key_path" '$1 == row { print $4 }')" \
  EventMessageFile

# --- Install under Wine -----------------------------------------------------------------------

rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
"$wineserver" -p 2>/dev/null || true
"$wine" cmd /c exit >/dev/null 2>&1 || { fail "Wine startade inte i $WINEPREFIX"; finish; }
drive_c=$WINEPREFIX/drive_c
installed=$drive_c/Program\ Files/Kalvero
msi_windows=$("$wine" winepath -w "$msi" 2>/dev/null | tr -d '\r')
environment_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'

# The system PATH in the registry, one entry per line.
system_path() {
  "$wine" reg query "$environment_key" /v PATH 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *PATH *REG_[A-Z_]*SZ *//p' | tr ';' '\n' | sed '/^$/d'
}
# Whether the installed folder is an entry of the system PATH (with or without the final \).
path_has_kalvero() {
  system_path | sed 's/\\$//' | grep -qixF 'C:\Program Files\Kalvero'
}
# Runs a command line as typed into Kommandotolken, from an empty folder, so that a program is
# found through PATH only; prints its standard output without CR. The line goes through a batch
# file: Wine would pass quotes inside an argument of cmd /c on as \", which cmd does not read.
run_cmd() {
  printf '@echo off\r\n%s\r\nexit /b %%errorlevel%%\r\n' "$1" >"$work/line.cmd"
  (cd "$work/empty" && "$wine" cmd /c "$line_cmd" 2>"$work/cmd.err" | tr -d '\r')
}
mkdir -p "$work/empty"
line_cmd=$("$wine" winepath -w "$work/line.cmd" 2>/dev/null | tr -d '\r')

path_before=$(system_path)
[[ -n $path_before ]] || fail "ingen system-PATH i registret före installationen"
path_has_kalvero && fail "Kalvero står redan i PATH före installationen"

if ! "$wine" msiexec /i "$msi_windows" /qn >"$work/install.log" 2>&1; then
  fail "msiexec /i $msi_windows /qn misslyckades"
  cat "$work/install.log" >&2
  finish
fi

# The shipped programs (not the -sandbox variants), the guide, the two examples for the night
# and the licences; exactly the staged files, each unchanged.
expect_eq "filerna direkt i C:\\Program Files\\Kalvero" \
  "$(cd "$installed" 2>/dev/null && find . -maxdepth 1 | LC_ALL=C sort | tr '\n' ' ')" \
  ". ./LASMIG.txt ./kalvero-deliver-nightly.xml ./kalvero-deliver.exe ./kalvero-setup.exe ./licenser ./nightly.env "
[[ -s $installed/licenser/kalvero.txt && -s $installed/licenser/curl.txt ]] ||
  fail "licenstexterna saknas i C:\\Program Files\\Kalvero\\licenser"
expect_eq "filerna i C:\\Program Files\\Kalvero" \
  "$(cd "$installed" 2>/dev/null && find . -type f | LC_ALL=C sort)" \
  "$(cd "$staged" && find . -type f | LC_ALL=C sort)"
while read -r file; do
  cmp -s "$staged/$file" "$installed/$file" || fail "$file skiljer sig från det som byggdes in"
done < <(cd "$staged" && find . -type f)

path_has_kalvero || fail "system-PATH saknar C:\\Program Files\\Kalvero efter installationen: $(system_path | tr '\n' ';')"
while read -r entry; do
  system_path | grep -qxF -- "$entry" || fail "installationen tog bort $entry ur system-PATH"
done <<<"$path_before"

# One value of the event source's key in the registry, as reg shows it; empty when missing.
event_value() {
  "$wine" reg query "HKLM\\$event_key" /v "$1" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
expect_eq "händelsekällans EventMessageFile efter installationen" \
  "$(event_value EventMessageFile)" 'C:\Program Files\Kalvero\kalvero-deliver.exe'
expect_eq "händelsekällans TypesSupported efter installationen" \
  "$(event_value TypesSupported)" 0x7

for program in kalvero-deliver kalvero-setup; do
  shown=$(run_cmd "$program --version")
  status=$?
  expect_eq "$program --version genom PATH: status" "$status" 0
  [[ $shown =~ ^"$program $version"( \(git [0-9a-f]{12}\))?$ ]] ||
    fail "$program --version genom PATH: \"$shown\" $(cat "$work/cmd.err")"
done

# --- The example nightly.env, as installed -----------------------------------------------------

env_file=$installed/nightly.env
if [[ $(head -c 3 "$env_file" | od -An -tx1 | tr -d ' \n') != efbbbf ]]; then
  fail "nightly.env börjar inte med UTF-8-märket (EF BB BF)"
fi
iconv -f UTF-8 -t UTF-8 "$env_file" >/dev/null 2>&1 || fail "nightly.env är inte UTF-8"
grep -q $'[^\r]$\|^$' "$env_file" && fail "nightly.env har rader som inte slutar med CR LF"
env_text=$(sed '1s/^\xef\xbb\xbf//' "$env_file" | tr -d '\r')
# Every example line is a comment, so that the file is refused until it is filled in.
expect_eq "rader i nightly.env som inte är kommentarer" "$(grep -v '^#' <<<"$env_text" | sed '/^$/d')" ""
examples=$(sed -n 's/^#\(KALVERO_[A-Z]*=\|COMPANY=\|FOLDER=\)/\1/p' <<<"$env_text")
expect_eq "nightly.env: de tre platserna" "$(grep '^KALVERO_' <<<"$examples")" \
  'KALVERO_KEYS=C:\ProgramData\Kalvero\keys.json
KALVERO_TOKENS=C:\ProgramData\Kalvero\tokens.json
KALVERO_JOURNAL=C:\ProgramData\Kalvero\deliveries.db'
grep -q '^COMPANY=.' <<<"$examples" || fail "nightly.env: inget exempel på COMPANY"
grep -q '^FOLDER=' <<<"$examples" || fail "nightly.env: inget exempel på FOLDER"

# --- The task definition, as installed ---------------------------------------------------------

task=$installed/kalvero-deliver-nightly.xml
# schtasks /XML reads the file as Task Scheduler writes it: UTF-16 LE with a byte order mark.
if [[ $(head -c 2 "$task" | od -An -tx1 | tr -d ' \n') != fffe ]]; then
  fail "kalvero-deliver-nightly.xml börjar inte med UTF-16 LE-märket (FF FE)"
fi
if ! xmllint --noout "$task" 2>"$work/xmllint.err"; then
  fail "kalvero-deliver-nightly.xml är inte välformad XML: $(cat "$work/xmllint.err")"
fi
[[ $(iconv -f UTF-16 -t UTF-8 "$task" | head -n 1 | tr -d '\r') == *'encoding="UTF-16"'* ]] ||
  fail "kalvero-deliver-nightly.xml säger inte encoding=\"UTF-16\" i första raden"
# A value of the task by its element names below Task (any namespace prefix).
task_value() {
  local path="" name
  for name in "$@"; do path+="/*[local-name()='$name']"; done
  xmllint --xpath "string(/*[local-name()='Task']$path)" "$task" 2>/dev/null
}
expect_eq "aktivitetens namnrymd" \
  "$(xmllint --xpath "namespace-uri(/*)" "$task" 2>/dev/null)" \
  http://schemas.microsoft.com/windows/2004/02/mit/task
task_version=$(xmllint --xpath "string(/*/@version)" "$task" 2>/dev/null)
[[ $task_version =~ ^1\.[2-9]$ ]] || fail "aktivitetens schemaversion är inte 1.2 eller senare: \"$task_version\""
command=$(task_value Actions Exec Command)
expect_eq "aktivitetens program" "$command" 'C:\Program Files\Kalvero\kalvero-deliver.exe'
command_unix=$("$wine" winepath -u "$command" 2>/dev/null | tr -d '\r')
[[ -n $command && -f $command_unix ]] || fail "aktivitetens program $command är inte installerat"
expect_eq "aktivitetens argument" "$(task_value Actions Exec Arguments)" \
  'send-all "C:\ProgramData\Kalvero\nightly.env"'
expect_eq "aktivitetens arbetsmapp" "$(task_value Actions Exec WorkingDirectory)" 'C:\ProgramData\Kalvero'
start=$(task_value Triggers CalendarTrigger StartBoundary)
[[ $start == *T02:30:00 ]] || fail "aktiviteten startar inte kl. 02.30: \"$start\""
expect_eq "aktiviteten körs varje dag" "$(task_value Triggers CalendarTrigger ScheduleByDay DaysInterval)" 1
expect_eq "en missad körning görs vid start (StartWhenAvailable)" "$(task_value Settings StartWhenAvailable)" true
expect_eq "körs oavsett inloggning (LogonType)" "$(task_value Principals Principal LogonType)" Password
expect_eq "aktivitetens tidsgräns" "$(task_value Settings ExecutionTimeLimit)" PT2H

# --- LASMIG.txt's steps for the night, typed as they stand -------------------------------------

# The commands of the numbered steps that need no person (notepad and the browser of connect
# do), each run by Wine's cmd; schtasks without /RU and /RP, which Wine's schtasks does not take.
# It reads the task definition as installed and registers the task.
steps=$(tr -d '\r' <"$installed/LASMIG.txt" |
  sed -n 's/^ \{6\}\(mkdir .*\|icacls .*\|copy .*\|schtasks \/Create .*\)$/\1/p')
expect_eq "LASMIG.txt: stegens kommandon" "$(cut -d ' ' -f 1 <<<"$steps" | tr '\n' ' ')" \
  "mkdir icacls copy schtasks "
while read -r step; do
  [[ -n $step ]] || continue
  step=${step% /RU *}
  run_cmd "$step" >"$work/step.out" ||
    fail "steget \"$step\" ur LASMIG.txt misslyckades: $(cat "$work/step.out" "$work/cmd.err")"
done <<<"$steps"
data=$drive_c/ProgramData/Kalvero
cmp -s "$installed/nightly.env" "$data/nightly.env" ||
  fail "LASMIG.txt:s steg kopierade inte nightly.env till C:\\ProgramData\\Kalvero"
[[ -f "$drive_c/windows/system32/tasks/Kalvero/Nattlig leverans" ]] ||
  fail "LASMIG.txt:s schtasks registrerade ingen aktivitet Kalvero\\Nattlig leverans"

# kalvero-deliver send-all refuses the file as copied (exit 2) and takes it once the examples
# are taken into use: no company is connected and the folders do not exist here, so that run
# ends with 1, never with 2. A folder on another computer becomes a local one that does not
# exist, so that nothing looks for that computer.
run_cmd 'kalvero-deliver send-all C:\ProgramData\Kalvero\nightly.env' >"$work/send-all.out"
status=$?
expect_eq "send-all med nightly.env som den levereras: status" "$status" 2
sed 's/^FOLDER=\\\\.*/FOLDER=C:\\ProgramData\\Kalvero\\saknas/; s/$/\r/' <<<"$examples" >"$data/nightly.env"
printf '{"client_id": "prov", "client_secret": "prov", "redirect_uri": "http://localhost:8099/callback"}\r\n' \
  >"$data/keys.json"
run_cmd 'kalvero-deliver send-all C:\ProgramData\Kalvero\nightly.env' >"$work/send-all.out"
status=$?
expect_eq "send-all med exemplen i nightly.env i bruk (mapparna saknas): status" "$status" 1

# --- Uninstall: the programs and the PATH entry go, C:\ProgramData\Kalvero\ stays --------------

# What the steps above left there is replaced by five files of known content.
rm -rf "$data"
mkdir -p "$data" "$work/data"
for file in keys.json tokens.json deliveries.db deliveries.db-wal nightly.env; do
  head -c 64 /dev/urandom >"$work/data/$file"
  cp "$work/data/$file" "$data/$file"
done

if ! "$wine" msiexec /x "$msi_windows" /qn >"$work/uninstall.log" 2>&1; then
  fail "msiexec /x $msi_windows /qn misslyckades"
  cat "$work/uninstall.log" >&2
fi
[[ -e $installed ]] && fail "C:\\Program Files\\Kalvero finns kvar efter avinstallationen: $(cd "$installed" && find . | tr '\n' ' ')"
path_has_kalvero && fail "system-PATH har kvar C:\\Program Files\\Kalvero efter avinstallationen"
expect_eq "händelsekällans värden efter avinstallationen" \
  "$(event_value EventMessageFile)$(event_value TypesSupported)" ""
while read -r entry; do
  system_path | grep -qxF -- "$entry" || fail "avinstallationen tog bort $entry ur system-PATH"
done <<<"$path_before"
shown=$(run_cmd "kalvero-deliver --version")
[[ $shown == *kalvero-deliver* ]] && fail "kalvero-deliver hittas genom PATH efter avinstallationen: $shown"
expect_eq "filerna i C:\\ProgramData\\Kalvero efter avinstallationen" \
  "$(cd "$data" 2>/dev/null && find . -type f | LC_ALL=C sort)" \
  "$(cd "$work/data" && find . -type f | LC_ALL=C sort)"
for file in "$work"/data/*; do
  cmp -s "$file" "$data/${file##*/}" || fail "${file##*/} i C:\\ProgramData\\Kalvero ändrades av avinstallationen"
done

finish
