#!/usr/bin/env bash
# Installs the Debian package into a throwaway Debian root (debootstrap, minbase) as an operator
# would with apt, and checks what the package does to a machine: the system user kalvero,
# /etc/kalvero and its conffile, a timer nobody enabled, the service's own command run as
# kalvero on the shipped settings (refused) and on filled-in ones (nothing to send, a journal in
# /var/lib/kalvero), then removal and purge, which keep /var/lib/kalvero and say so.
#
#   check-root.sh PACKAGE.deb [SUITE]
#
# Runs as root (chroot); exits with 77 (skipped) otherwise. The bootstrapped root is kept as a
# tarball in $KALVERO_TEST_CACHE (default $KALVERO_CACHE_DIR/package-root, that is
# /var/cache/kalvero/package-root as root, beside the builds' caches), one per suite and mirror, and
# the packages apt fetched beside it, so only the first run on a machine bootstraps. The mirror
# is the machine's own: the Debian entries of its apt sources.
set -uo pipefail

deb=$1 suite=${2:-bookworm}
cache=${KALVERO_TEST_CACHE:-${KALVERO_CACHE_DIR:-/var/cache/kalvero}/package-root}
source "$(dirname "${BASH_SOURCE[0]}")/../testing/checks.sh"
contains() {
  local what=$1 text=$2 part=$3
  [[ $text == *"$part"* ]] || { fail "$what: \"$part\" saknas i:"; printf '%s\n' "$text" >&2; }
}

if (($(id -u) != 0)); then
  echo "hoppar över: kräver root (chroot)"
  exit 77
fi
[[ -f $deb ]] || { fail "paketet $deb finns inte (bygg det med bash scripts/package.sh)"; exit 1; }
command -v debootstrap >/dev/null || { fail "debootstrap saknas: bash scripts/setup.sh package"; exit 1; }

# --- The machine's Debian sources for the suite: the stanzas (deb822) and lines (one-line form)
# whose suites are SUITE, SUITE-updates or SUITE-security; the mirror is that of SUITE itself.
ours() { [[ $1 == "$suite" || $1 == "$suite-updates" || $1 == "$suite-security" ]]; }
sources='' list_lines='' mirror=''
take_stanza() {
  local line types='' uris='' suites='' word keep=0
  while IFS= read -r line; do
    case $line in
      Types:*) types=${line#Types:} ;;
      URIs:*) uris=${line#URIs:} ;;
      Suites:*) suites=${line#Suites:} ;;
    esac
  done <<<"$stanza"
  [[ " $types " == *" deb "* ]] || return 0
  for word in $suites; do
    ours "$word" && keep=1
    [[ $word == "$suite" && -z $mirror ]] && read -r mirror _ <<<"$uris"
  done
  ((keep)) && sources+="$stanza"$'\n\n'
  return 0
}
for file in /etc/apt/sources.list.d/*.sources; do
  [[ -f $file ]] || continue
  stanza=''
  while IFS= read -r line || [[ -n $line ]]; do
    if [[ -z ${line//[[:space:]]/} ]]; then
      [[ -z $stanza ]] || take_stanza
      stanza=''
    else
      stanza+="$line"$'\n'
    fi
  done <"$file"
  [[ -z $stanza ]] || take_stanza
done
while read -r type rest; do
  [[ $type == deb ]] || continue
  read -ra words <<<"$rest"
  i=0
  [[ ${words[0]} == '['* ]] && while [[ ${words[i]} != *']' ]]; do i=$((i + 1)); done && i=$((i + 1))
  uri=${words[i]} dist=${words[i + 1]:-}
  ours "$dist" || continue
  list_lines+="deb $rest"$'\n'
  [[ $dist == "$suite" && -z $mirror ]] && mirror=$uri
done < <(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null)
[[ -n $mirror ]] || { fail "ingen Debian-källa för $suite i /etc/apt/sources.list(.d)"; exit 1; }

work=$(mktemp -d /var/tmp/kalvero-root.XXXXXX)
root=$work/root
cleanup() {
  # Nothing is mounted in the root; refuse to delete it should that ever change.
  if grep -q " $root/" /proc/mounts; then
    echo "lämnar $work kvar: något är monterat där" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# --- The bootstrapped root, from the cache or made now (one builder at a time)
mkdir -p "$cache"
tarball=$cache/$suite-minbase.tar
started=$SECONDS
exec {lock}>"$cache/.lock"
flock "$lock"
if [[ ! -f $tarball || $(cat "$tarball.mirror" 2>/dev/null) != "$mirror" ]] ||
  [[ -n $(find "$tarball" -mtime +30) ]]; then
  echo "debootstrap $suite från $mirror (sparas i $tarball)"
  fresh=$work/fresh
  if ! debootstrap --variant=minbase "$suite" "$fresh" "$mirror" >"$work/debootstrap.log" 2>&1; then
    fail "debootstrap:"
    tail -n 30 "$work/debootstrap.log" >&2
    exit 1
  fi
  rm -rf "$fresh"/var/cache/apt/archives/*.deb
  tar --numeric-owner -C "$fresh" -cf "$tarball.new" . && mv "$tarball.new" "$tarball"
  printf '%s\n' "$mirror" >"$tarball.mirror"
  rm -rf "$fresh"
fi
flock -u "$lock"
mkdir -p "$root"
tar --numeric-owner -C "$root" -xf "$tarball" || { fail "tar -xf $tarball"; exit 1; }
echo "roten klar efter $((SECONDS - started)) s"

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# --- apt in the root: the machine's Debian sources, the packages fetched by earlier runs
rm -f "$root/etc/apt/sources.list"
printf '%s' "$sources" >"$root/etc/apt/sources.list.d/debian.sources"
[[ -z $list_lines ]] || printf '%s' "$list_lines" >"$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"
archives=$cache/$suite-archives
mkdir -p "$archives"
cp "$archives"/*.deb "$root/var/cache/apt/archives/" 2>/dev/null
cp "$deb" "$root/tmp/kalvero.deb"
if ! out=$(in_root apt-get -q update 2>&1); then
  fail "apt-get update:"
  printf '%s\n' "$out" >&2
  exit 1
fi
if ! install_out=$(in_root apt-get -q -y --no-install-recommends install /tmp/kalvero.deb 2>&1); then
  fail "apt-get install kalvero.deb:"
  printf '%s\n' "$install_out" >&2
  exit 1
fi
cp -n "$root"/var/cache/apt/archives/*.deb "$archives/" 2>/dev/null
echo "installerat efter $((SECONDS - started)) s"

# --- The user, the folders and the conffile
IFS=: read -r _ _ uid _ _ home shell <<<"$(in_root getent passwd kalvero)"
[[ -n $uid ]] || fail "användaren kalvero finns inte"
((uid > 0 && uid < 1000)) || fail "kalvero är ingen systemanvändare (uid $uid)"
expect_eq "kalveros hemkatalog" "$home" /var/lib/kalvero
expect_eq "kalveros skal" "$shell" /usr/sbin/nologin
in_root getent group kalvero >/dev/null || fail "gruppen kalvero finns inte"
owner_mode() { in_root stat -c '%U:%G %a' "$1"; }
expect_eq "/etc/kalvero" "$(owner_mode /etc/kalvero)" "root:kalvero 750"
expect_eq "/etc/kalvero/nightly.env" "$(owner_mode /etc/kalvero/nightly.env)" "root:kalvero 640"
expect_eq "/var/lib/kalvero" "$(owner_mode /var/lib/kalvero)" "kalvero:kalvero 700"
conffiles=$(in_root dpkg-query -W -f='${Conffiles}' kalvero)
[[ $conffiles =~ ^\ /etc/kalvero/nightly.env\ [0-9a-f]{32}$ ]] ||
  fail "conffiles: \"$conffiles\""
cmp -s "$root/etc/kalvero/nightly.env" <(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./etc/kalvero/nightly.env) ||
  fail "nightly.env skiljer sig från paketets"
for unit in kalvero-deliver-nightly.service kalvero-deliver-nightly.timer; do
  [[ -f $root/usr/lib/systemd/system/$unit ]] || fail "$unit saknas i /usr/lib/systemd/system"
done
wants=$root/etc/systemd/system/timers.target.wants/kalvero-deliver-nightly.timer
[[ ! -e $wants && ! -L $wants ]] || fail "timern är påslagen efter installationen"
expect_eq "systemctl is-enabled" "$(in_root systemctl is-enabled kalvero-deliver-nightly.timer)" disabled

# --- The service's command as the service runs it: user and group kalvero, in /var/lib/kalvero
exec_start=$(sed -n 's/^ExecStart=//p' "$root/usr/lib/systemd/system/kalvero-deliver-nightly.service")
expect_eq "ExecStart" "$exec_start" "/usr/bin/kalvero-deliver send-all /etc/kalvero/nightly.env"
read -ra command <<<"$exec_start"
as_kalvero() {
  in_root setpriv --reuid=kalvero --regid=kalvero --init-groups \
    sh -c 'cd /var/lib/kalvero && umask 077 && exec "$@"' sh "$@"
}
out=$(as_kalvero "${command[@]}" 2>"$work/stderr")
status=$?
errors=$(cat "$work/stderr")
expect_eq "send-all med nightly.env som paketet lämnar den: status" "$status" 2
contains "send-all med nightly.env som paketet lämnar den" "$errors" \
  "/etc/kalvero/nightly.env: inga inställningar - fyll i KALVERO_KEYS, KALVERO_TOKENS och KALVERO_JOURNAL"
expect_eq "send-all med nightly.env som paketet lämnar den: standard ut" "$out" ""
[[ ! -e $root/var/lib/kalvero/deliveries.db ]] || fail "en vägrad körning skapade journalen"

# Filled in as the README says: keys root:kalvero 0640, one company with an empty folder.
in_root install -d -m 0755 /srv/kassa/kafe
printf '%s\n' '{"client_id": "id", "client_secret": "hemligt", "redirect_uri": "http://localhost:8099/callback"}' \
  >"$root/etc/kalvero/keys.json"
in_root chown root:kalvero /etc/kalvero/keys.json
in_root chmod 0640 /etc/kalvero/keys.json
filled='KALVERO_KEYS=/etc/kalvero/keys.json
KALVERO_TOKENS=/var/lib/kalvero/tokens.json
KALVERO_JOURNAL=/var/lib/kalvero/deliveries.db
COMPANY=Kafé Åkerö AB
FOLDER=/srv/kassa/kafe'
printf '%s\n' "$filled" >"$root/etc/kalvero/nightly.env"
out=$(as_kalvero "${command[@]}" 2>&1)
status=$?
# A company whose folder holds no report at all needs the operator (a share not mounted, a
# register that stopped exporting): status 1, the company named.
if [[ $status != 1 ]]; then
  fail "send-all med ifylld nightly.env och en tom mapp: status $status"
  printf '%s\n' "$out" >&2
fi
[[ $out != *Skickar* ]] || fail "send-all skickade något ur en tom mapp: $out"
contains "send-all med ifylld nightly.env och en tom mapp" "$out" "Sammanfattning: 0 Z-rapporter"
contains "send-all med ifylld nightly.env och en tom mapp" "$out" \
  "Företag vars mappar inte hade någon Z-rapport"
expect_eq "journalen" "$(owner_mode /var/lib/kalvero/deliveries.db)" "kalvero:kalvero 600"

# Installing the package again keeps the edited settings and their owner.
if ! out=$(in_root dpkg -i /tmp/kalvero.deb 2>&1); then
  fail "dpkg -i en gång till:"
  printf '%s\n' "$out" >&2
fi
expect_eq "nightly.env efter ny installation" "$(cat "$root/etc/kalvero/nightly.env")" "$filled"
expect_eq "nightly.env efter ny installation" "$(owner_mode /etc/kalvero/nightly.env)" "root:kalvero 640"

# --- Removal keeps the settings, the state and the user; purge takes the settings and the
# timer's link, never /var/lib/kalvero
in_root systemctl enable kalvero-deliver-nightly.timer >/dev/null 2>&1
[[ -L $wants ]] || fail "systemctl enable gav ingen länk i timers.target.wants"
if ! out=$(in_root apt-get -q -y remove kalvero 2>&1); then
  fail "apt-get remove:"
  printf '%s\n' "$out" >&2
fi
contains "apt-get remove" "$out" "/var/lib/kalvero tas inte bort"
[[ ! -e $root/usr/bin/kalvero-deliver ]] || fail "kalvero-deliver finns kvar efter remove"
[[ ! -e $root/usr/lib/systemd/system/kalvero-deliver-nightly.service ]] || fail "enheten finns kvar efter remove"
expect_eq "nightly.env efter remove" "$(cat "$root/etc/kalvero/nightly.env" 2>&1)" "$filled"
[[ -f $root/var/lib/kalvero/deliveries.db ]] || fail "journalen togs bort av remove"

if ! out=$(in_root apt-get -q -y purge kalvero 2>&1); then
  fail "apt-get purge:"
  printf '%s\n' "$out" >&2
fi
contains "apt-get purge" "$out" "/var/lib/kalvero tas inte bort"
expect_eq "/var/lib/kalvero efter purge" "$(owner_mode /var/lib/kalvero 2>&1)" "kalvero:kalvero 700"
expect_eq "journalen efter purge" "$(owner_mode /var/lib/kalvero/deliveries.db 2>&1)" "kalvero:kalvero 600"
[[ ! -e $root/etc/kalvero/nightly.env ]] || fail "nightly.env finns kvar efter purge"
[[ -f $root/etc/kalvero/keys.json ]] || fail "purge tog bort operatörens keys.json"
[[ ! -e $wants && ! -L $wants ]] || fail "timerns länk finns kvar efter purge"
in_root getent passwd kalvero >/dev/null || fail "purge tog bort användaren kalvero"
status=$(in_root dpkg-query -W -f='${db:Status-Status}' kalvero 2>/dev/null)
[[ -z $status || $status == not-installed ]] || fail "dpkg-status efter purge: $status"

echo "klart efter $((SECONDS - started)) s"
if ((failures > 0)); then
  printf '%d fel\n' "$failures" >&2
  exit 1
fi
echo "paketet $deb i en ny $suite-rot: allt stämmer"
