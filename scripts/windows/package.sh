# shellcheck shell=bash
# The shipped forms of the Windows programs: a zip and an MSI, both holding the two shipped
# programs, LASMIG.txt and the licence texts of what is linked in. Sourced by scripts/windows.sh
# (root, build, deps_prefix and logged() come from there).

# --- The zip ---------------------------------------------------------------------------------

# The licence texts of everything linked into the programs: their names in licenser/ and where
# they come from (kept beside each dependency built, the host's Debian packages).
licence_files() {
  cat <<EOF
curl.txt ${deps_prefix[curl]}/licence.txt
sqlite.txt ${deps_prefix[sqlite3]}/licence.txt
utf8proc.txt ${deps_prefix[utf8proc]}/licence.txt
nlohmann-json.txt /usr/share/doc/nlohmann-json3-dev/copyright
fmt.txt /usr/share/doc/libfmt-dev/copyright
mingw-w64-runtime-och-winpthreads.txt /usr/share/doc/mingw-w64-x86-64-dev/copyright
gcc-runtime-library-exception.txt /usr/share/doc/gcc-mingw-w64-base/copyright
kalvero.txt $root/packaging/copyright
EOF
}

# The version the programs are built with (CMake's project version).
project_version() {
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
  if [ -z "$version" ]; then
    echo "ingen version i $build/CMakeCache.txt" >&2
    return 1
  fi
  echo "$version"
}

# Puts what both the zip and the MSI carry into a folder: the two shipped programs, LASMIG.txt
# and the licence texts in licenser/.
stage_programs() {
  local top="$1" version="$2"
  mkdir -p "$top/licenser" || return 1
  cp "$build/bin/kalvero-deliver.exe" "$build/bin/kalvero-setup.exe" "$top/" || return 1
  # Windows programs such as Notepad expect CR LF line ends.
  sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$root/packaging/windows/LASMIG.txt" \
    >"$top/LASMIG.txt" || return 1
  local file source
  while read -r file source; do
    if [ ! -f "$source" ]; then
      echo "licenstexten $source saknas" >&2
      return 1
    fi
    cp "$source" "$top/licenser/$file" || return 1
  done < <(licence_files)
}

make_zip() {
  local version
  version=$(project_version)
  local name="kalvero-$version-windows-x64"
  local zip="$build/$name.zip" stage="$build/zip"
  local top="$stage/$name"
  rm -rf "$stage" "$zip"
  stage_programs "$top" "$version"
  (cd "$stage" && cmake -E tar cf "$zip" --format=zip "$name")
  check_zip "$zip" "$name" "$top"
  echo "Zip-filen: $zip"
}

# Unpacks the zip again and compares it with what went in: exactly the expected files, none
# empty, each unchanged, and LASMIG.txt with CR LF line ends only.
check_zip() {
  local zip="$1" name="$2" top="$3"
  local unpacked="$build/zip-check"
  rm -rf "$unpacked"
  mkdir -p "$unpacked"
  (cd "$unpacked" && cmake -E tar xf "$zip")
  local expected actual
  expected=$( (printf '%s\n' kalvero-deliver.exe kalvero-setup.exe LASMIG.txt
    licence_files | sed 's/ .*//; s|^|licenser/|') | sort)
  actual=$(cd "$unpacked/$name" && find . -type f | sed 's|^\./||' | sort)
  if [ "$actual" != "$expected" ]; then
    echo "zip-filen innehåller inte rätt filer:" >&2
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    return 1
  fi
  local file
  while read -r file; do
    if [ ! -s "$top/$file" ] || ! cmp -s "$top/$file" "$unpacked/$name/$file"; then
      echo "$file i zip-filen är tom eller skiljer sig från originalet" >&2
      return 1
    fi
  done <<<"$expected"
  if grep -q $'[^\r]$\|^$' "$unpacked/$name/LASMIG.txt"; then
    echo "LASMIG.txt har rader som inte slutar med CR LF" >&2
    return 1
  fi
  rm -rf "$unpacked"
}

# --- The MSI ---------------------------------------------------------------------------------

# The licence texts as a WiX fragment: one component per file in C:\Program Files\Kalvero\licenser\,
# gathered in the component group that packaging/windows/kalvero.wxs installs.
licence_fragment() {
  local file id
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi"><Fragment>'
  echo '  <DirectoryRef Id="LICENSEDIR">'
  while read -r file _; do
    id="Licens_${file//[^A-Za-z0-9]/_}"
    echo "    <Component Id=\"$id\" Guid=\"*\" Win64=\"yes\"><File Id=\"$id\" Name=\"$file\" Source=\"licenser/$file\" KeyPath=\"yes\" /></Component>"
  done < <(licence_files)
  echo '  </DirectoryRef>'
  echo '  <ComponentGroup Id="Licenser">'
  while read -r file _; do
    echo "    <ComponentRef Id=\"Licens_${file//[^A-Za-z0-9]/_}\" />"
  done < <(licence_files)
  echo '  </ComponentGroup>'
  echo '</Fragment></Wix>'
}

# The Environment table that this wixl cannot write, as an msibuild import file (tab-separated:
# column names, column types, table name and key, rows). Name "=-*PATH": set at install (=),
# taken away at uninstall (-), in the system's environment rather than the user's (*). Value
# "[~];[INSTALLDIR]": the folder appended to the PATH already there. The row belongs to the
# component of kalvero-deliver.exe, so it comes and goes with the program.
environment_table() {
  printf 'Environment\tName\tValue\tComponent_\n'
  printf 's72\tl255\tL255\ts72\n'
  printf 'Environment\tEnvironment\n'
  printf 'KalveroPath\t=-*PATH\t[~];[INSTALLDIR]\tDeliver\n'
}

# Stages the files (those of the zip, then the example nightly.env and the task definition in the
# encodings Windows expects), builds the MSI with wixl and adds the PATH entry with msibuild.
# Each step returns on failure: `test` calls this in a condition, where set -e does not act.
make_msi() {
  local version
  version=$(project_version) || return 1
  local name="kalvero-$version-windows-x64"
  local msi="$build/$name.msi" stage="$build/msi"
  local files="$stage/files"
  rm -rf "$stage" "$msi"
  stage_programs "$files" "$version" || return 1
  # UTF-8 with a byte order mark, so that Notepad keeps it UTF-8 when the operator saves it
  # (send-all reads UTF-8 and skips the mark), and CR LF line ends.
  { printf '\xef\xbb\xbf'; sed 's/$/\r/' "$root/packaging/windows/nightly.env"; } \
    >"$files/nightly.env" || return 1
  # As Task Scheduler writes a task itself: UTF-16 little-endian with a byte order mark, CR LF.
  { printf '\xff\xfe'
    sed -e '1s/encoding="UTF-8"/encoding="UTF-16"/' -e 's/$/\r/' \
      "$root/packaging/windows/kalvero-deliver-nightly.xml" | iconv -f UTF-8 -t UTF-16LE
  } >"$files/kalvero-deliver-nightly.xml" || return 1
  licence_fragment >"$stage/licenser.wxs" || return 1
  environment_table >"$stage/Environment.idt" || return 1
  # wixl finds each Source relative to the folder it runs in.
  (cd "$files" && logged "$stage/wixl.log" wixl --arch x64 -D "Version=$version" \
    -o "$stage/$name.msi" "$root/packaging/windows/kalvero.wxs" "$stage/licenser.wxs") || return 1
  # The two actions at their places in Windows Installer's standard sequence.
  logged "$stage/msibuild.log" msibuild "$stage/$name.msi" -i "$stage/Environment.idt" \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)" \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)" ||
    return 1
  mv "$stage/$name.msi" "$msi" || return 1
  echo "MSI-filen: $msi"
}
