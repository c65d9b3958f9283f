#!/usr/bin/env bash
# The way to `ombrix` on the PATH as a user without root and without sudo
# meets it, against a program already built (the build itself is
# scripts/test's): scripts/link-program as scripts/run calls it (its check
# before the build, then the link), the README's command for such a user,
# scripts/run in a scratch copy of the tree whose build steps are stand-ins
# (so that what it refuses before the build shows as refused before them),
# and the program started with no HOME, a relative one or a data folder it
# cannot write. Root runs every case as the user nobody, and its own case
# as itself; anyone else runs every case as themselves. No case touches
# /usr/local/bin: the default folder is only checked, and every link goes
# into a scratch folder.
#
#   scripts/tests/link_program_test.sh PATH-TO-OMBRIX PATH-TO-README
set -uo pipefail

program=$(realpath "$1")
readme=$(realpath "$2")
link_program=$(dirname "$readme")/scripts/link-program
work=$(mktemp -d)
trap 'umount "$work/full" "$work/ro-data" "$work/read-only" 2>/dev/null; rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if [[ $(id -u) -eq 0 ]]; then
  as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
  give() { chown -R nobody:nogroup "$@"; }
else
  as_user() { "$@"; }
  give() { :; }
fi

# The tools link-program and the README's lines use, and no sudo.
tools=$work/tools
mkdir "$tools"
for tool in bash sh env realpath readlink ln rm df id dirname mkdir getent cut grep sed tail timeout nproc; do
  ln -s "$(command -v "$tool")" "$tools/$tool"
done
sanitizers=()
for name in ASAN_OPTIONS UBSAN_OPTIONS; do
  if [[ -n ${!name:-} ]]; then sanitizers+=("$name=${!name}"); fi
done

# link SETTING... -- ARGUMENT...: runs link-program as the user, in an
# environment of nothing but PATH and the settings; its standard error
# lands in $work/err.
link() {
  local settings=()
  while [[ $1 != -- ]]; do
    settings+=("$1")
    shift
  done
  shift
  as_user env -i PATH="$tools" "${settings[@]}" "$link_program" "$@" >/dev/null 2>"$work/err"
}
one_line() {
  local lines
  lines=$(wc -l <"$work/err")
  [[ $lines -eq 1 ]] || fail "$1: $lines lines on standard error: $(cat "$work/err")"
}
says() { grep -qF -- "$2" "$work/err" || fail "$1: standard error lacks '$2': $(cat "$work/err")"; }

# 1. The default folder, which such a user cannot write, and no sudo.
default_before=$(ls -l --time-style=+ /usr/local/bin/ombrix 2>&1)
if as_user test -w /usr/local/bin; then
  echo "skipped the default-folder case: /usr/local/bin is writable by this user"
else
  for mode in --check ""; do
    link HOME="$work" -- ${mode:+"$mode"} "$program"
    status=$?
    [[ $status -eq 1 ]] || fail "default folder $mode: exit $status"
    one_line "default folder $mode"
    says "default folder $mode" "there is no sudo"
    says "default folder $mode" "mkdir -p ~/.local/bin && OMBRIX_BIN_DIR=~/.local/bin scripts/run"
  done
fi
[[ $(ls -l --time-style=+ /usr/local/bin/ombrix 2>&1) == "$default_before" ]] || fail "/usr/local/bin/ombrix changed"

# 2. A file of that name that is not a link: kept, and a failure.
mkdir "$work/with-file"
echo "an older ombrix" >"$work/with-file/ombrix"
give "$work/with-file"
for mode in --check ""; do
  link OMBRIX_BIN_DIR="$work/with-file" -- ${mode:+"$mode"} "$program"
  status=$?
  [[ $status -eq 1 ]] || fail "existing file $mode: exit $status"
  one_line "existing file $mode"
  says "existing file $mode" "$work/with-file/ombrix is not linked to $program"
  says "existing file $mode" "OMBRIX_BIN_DIR="
done
[[ $(cat "$work/with-file/ombrix") == "an older ombrix" && ! -L $work/with-file/ombrix ]] ||
  fail "the existing file was replaced"

# A home whose login profile puts the scratch folders below on the PATH.
on_path_home=$work/on-path-home
mkdir "$on_path_home" "$work/run-link"
printf 'PATH="%s:%s:%s:$PATH"\n' "$work/run-link" "$work/with-link" "$work/with-file" >"$on_path_home/.profile"
give "$on_path_home" "$work/run-link"

# 3. A link to another clone: re-pointed, saying from where to where; then
# a link already in place is left alone without a word.
mkdir "$work/with-link"
ln -s /gone/clone/build/release/bin/ombrix "$work/with-link/ombrix"
give "$work/with-link"
link HOME="$on_path_home" OMBRIX_BIN_DIR="$work/with-link" -- "$program"
status=$?
[[ $status -eq 0 ]] || fail "re-pointed link: exit $status: $(cat "$work/err")"
says "re-pointed link" "$work/with-link/ombrix now links to $program (it linked to /gone/clone/build/release/bin/ombrix)"
[[ $(readlink "$work/with-link/ombrix") == "$program" ]] || fail "the link was not re-pointed"
link HOME="$on_path_home" OMBRIX_BIN_DIR="$work/with-link" -- "$program"
status=$?
[[ $status -eq 0 && ! -s $work/err ]] || fail "link in place: exit $status: $(cat "$work/err")"

# 4. The README's lines for a user without root or sudo, each in a new
# shell of a fresh home (as a new user gets it from /etc/skel), with
# scripts/run standing for link-program on the built program; then a new
# login shell finds `ombrix`.
home=$work/home
mkdir "$home"
cp /etc/skel/.profile "$home/.profile"
give "$home"
block=$(awk '/<!-- readme-test: no-root -->/ {found = 1; next} found && /^```sh/ {inside = 1; next}
             inside && /^```/ {exit} inside {print}' "$readme")
[[ $block == *"scripts/run"* ]] || fail "the README's no-root block does not run scripts/run: $block"
while IFS= read -r line; do
  [[ -z $line || $line == \#* ]] && continue
  as_user env -i HOME="$home" PATH="$tools" sh -c "${line//scripts\/run/\"$link_program\" \"$program\"}" \
    >/dev/null 2>"$work/err" || fail "README line '$line': $(cat "$work/err")"
done <<<"$block"
found=$(as_user env -i HOME="$home" "${sanitizers[@]}" sh -lc 'command -v ombrix && ombrix --version' 2>&1)
[[ $found == "$home/.local/bin/ombrix"$'\n'"Ombrix Quarve "* ]] || fail "a new login shell: $found"

# 5. No HOME and no XDG_DATA_HOME (a service, cron, env -i), or a relative
# HOME (a relative XDG_DATA_HOME is ignored): one line naming the variable,
# exit 1, no panic.
for case in "no HOME||neither XDG_DATA_HOME (an absolute path) nor HOME is set" \
  "relative HOME|HOME=rel/home XDG_DATA_HOME=rel/data|HOME is the relative path \"rel/home\" and XDG_DATA_HOME"; do
  IFS='|' read -r name settings expected <<<"$case"
  # shellcheck disable=SC2086 # the settings are words
  as_user env -i PATH=/usr/bin:/bin $settings "${sanitizers[@]}" "$program" >/dev/null 2>"$work/err"
  status=$?
  [[ $status -eq 1 ]] || fail "$name: exit $status: $(cat "$work/err")"
  one_line "$name"
  says "$name" "ombrix: no data folder: $expected"
  says "$name" "set HOME, or XDG_DATA_HOME to an absolute folder, and start ombrix again"
  grep -q panicked "$work/err" && fail "$name: panicked"
done
shown=$(as_user env -i PATH=/usr/bin:/bin HOME=/home/someone XDG_DATA_HOME=rel/data "${sanitizers[@]}" "$program" --help)
[[ $shown == *"data folder:  /home/someone/.local/share/com.tolv.ombrix"* ]] ||
  fail "a relative XDG_DATA_HOME is not ignored: $shown"

# 6. A data folder that cannot be made, and one that cannot be written.
mkdir -p "$work/locked/com.tolv.ombrix" "$work/sealed"
give "$work/locked" "$work/sealed"
chmod 555 "$work/locked/com.tolv.ombrix" "$work/sealed"
for case in "sealed:cannot be created" "locked:cannot be written by this user"; do
  folder=${case%%:*}
  as_user env -i PATH=/usr/bin:/bin XDG_DATA_HOME="$work/$folder" "${sanitizers[@]}" "$program" >/dev/null \
    2>"$work/err"
  status=$?
  [[ $status -eq 1 ]] || fail "$folder data folder: exit $status: $(cat "$work/err")"
  one_line "$folder data folder"
  says "$folder data folder" "the data folder $work/$folder/com.tolv.ombrix ${case#*:}"
done

# 7. scripts/run in a copy of the tree whose setup and cmake are stand-ins:
# setup says that a build step ran, and cmake's build makes a stand-in
# program. Each refusal is its line before any build step; without a data
# folder nothing is built (exit 1), without the link the program still
# runs and the exit is 3. The last case, with nothing wrong, shows that the
# stand-ins build and run.
tree=$work/tree
mkdir -p "$tree/scripts" "$work/run-tools" "$work/plain-home" "$work/not-on-path" "$work/data"
ln -s "$(dirname "$readme")/scripts/run" "$(dirname "$readme")/scripts/link-program" "$tree/scripts/"
printf '#!/bin/sh\necho "stand-in setup: a build step ran" >&2\n' >"$tree/scripts/setup"
cat >"$work/run-tools/cmake" <<'STAND_IN'
#!/bin/sh
[ "$1" = --build ] || exit 0
mkdir -p build/release/bin
printf '#!/bin/sh\necho "stand-in ombrix ran" >&2\n' >build/release/bin/ombrix
chmod +x build/release/bin/ombrix
STAND_IN
chmod +x "$tree/scripts/setup" "$work/run-tools/cmake"
cp -P "$tools"/* "$work/run-tools/"
ln -s "$(command -v chmod)" "$work/run-tools/chmod"
cp /etc/skel/.profile "$work/plain-home/.profile"
give "$tree" "$work/plain-home" "$work/not-on-path" "$work/data"
# A home whose login PATH has an older ombrix (a link to another clone's
# program) before the folder of the link.
mkdir -p "$work/old-clone" "$work/old-first" "$work/shadow-home"
printf '#!/bin/sh\necho "an older ombrix ran"\n' >"$work/old-clone/ombrix"
chmod 755 "$work/old-clone/ombrix"
ln -s "$work/old-clone/ombrix" "$work/old-first/ombrix"
printf 'PATH="%s:%s:$PATH"\n' "$work/old-first" "$work/run-link" >"$work/shadow-home/.profile"
give "$work/shadow-home" "$work/old-first"
# A data folder on a file system with no space left, which the permission
# bits do not show.
mkdir "$work/full"
mount -t tmpfs -o size=64k,mode=0777 tmpfs "$work/full" || fail "a small file system for the full-disk case could not be mounted (needs root)"
head -c 65536 /dev/zero >"$work/full/filler" 2>/dev/null
mkdir "$work/ro-data"
mount -t tmpfs -o size=64k,mode=0777 tmpfs "$work/ro-data" && mkdir -m 0777 "$work/ro-data/com.tolv.ombrix" &&
  mount -o remount,ro "$work/ro-data" || fail "a read-only file system for its case could not be mounted (needs root)"
shadowed="a new login shell would run $work/old-first/ombrix (a link to $work/old-clone/ombrix) before $work/run-link/ombrix"
build_step="stand-in setup: a build step ran"
ran_but="run: ombrix ran, but a new shell will not find it: link-program:"
not_on_path="is not on the PATH of a new login shell"
# name | settings | exit | the lines on standard error, in order, each as
# a text it holds ("~" separates them)
run_cases=(
  "no HOME|OMBRIX_BIN_DIR=$work/with-link|1|run: ombrix has no data folder: neither XDG_DATA_HOME (an absolute path) nor HOME is set~$not_on_path"
  "relative HOME|HOME=rel/home OMBRIX_BIN_DIR=$work/with-link|1|run: ombrix has no data folder: HOME is the relative path \"rel/home\" and XDG_DATA_HOME (an absolute path) is not set; set HOME, or XDG_DATA_HOME to an absolute folder, and run scripts/run again~$not_on_path"
  "data folder not creatable|HOME=$on_path_home XDG_DATA_HOME=$work/sealed OMBRIX_BIN_DIR=$work/run-link|1|run: the data folder $work/sealed/com.tolv.ombrix cannot be created: Permission denied;"
  "unwritable data folder|HOME=$on_path_home XDG_DATA_HOME=$work/locked OMBRIX_BIN_DIR=$work/run-link|1|run: the data folder $work/locked/com.tolv.ombrix cannot be written by"
  "folder not on PATH|HOME=$work/plain-home XDG_DATA_HOME=$work/data OMBRIX_BIN_DIR=$work/not-on-path|3|$work/not-on-path $not_on_path~$build_step~stand-in ombrix ran~$ran_but"
  "existing file|HOME=$on_path_home XDG_DATA_HOME=$work/data OMBRIX_BIN_DIR=$work/with-file|3|a file of that name that is not a link is there~$build_step~stand-in ombrix ran~$ran_but"
  "full data folder|HOME=$on_path_home XDG_DATA_HOME=$work/full OMBRIX_BIN_DIR=$work/run-link|1|run: the data folder $work/full/com.tolv.ombrix cannot be written: No space left on device (0 KiB left there); free space there, or set XDG_DATA_HOME to a folder on another file system"
  "read-only data folder|HOME=$on_path_home XDG_DATA_HOME=$work/ro-data OMBRIX_BIN_DIR=$work/run-link|1|run: the data folder $work/ro-data/com.tolv.ombrix cannot be written: Read-only file system ("
  "older ombrix earlier on the PATH|HOME=$work/shadow-home XDG_DATA_HOME=$work/data OMBRIX_BIN_DIR=$work/run-link|3|$shadowed~$build_step~stand-in ombrix ran~$ran_but $shadowed"
  "nothing wrong|HOME=$on_path_home XDG_DATA_HOME=$work/data OMBRIX_BIN_DIR=$work/run-link|0|$build_step~stand-in ombrix ran"
)
for row in "${run_cases[@]}"; do
  IFS='|' read -r name settings expected_status expected_lines <<<"$row"
  rm -rf "$tree/build"
  # shellcheck disable=SC2086 # the settings are words
  as_user env -i PATH="$work/run-tools" $settings "$tree/scripts/run" >/dev/null 2>"$work/err"
  status=$?
  [[ $status -eq $expected_status ]] || fail "scripts/run, $name: exit $status: $(cat "$work/err")"
  IFS='~' read -r -a expected <<<"$expected_lines"
  mapfile -t lines <"$work/err"
  [[ ${#lines[@]} -eq ${#expected[@]} ]] ||
    fail "scripts/run, $name: ${#lines[@]} lines on standard error, not ${#expected[@]}: $(cat "$work/err")"
  for i in "${!expected[@]}"; do
    [[ ${lines[i]:-} == *"${expected[i]}"* ]] ||
      fail "scripts/run, $name: line $((i + 1)) lacks '${expected[i]}': ${lines[i]:-(none)}"
  done
  if [[ $expected_status -eq 1 && -e $tree/build ]]; then fail "scripts/run, $name: built before refusing"; fi
done
[[ $(readlink "$work/run-link/ombrix") == "$tree/build/release/bin/ombrix" ]] ||
  fail "scripts/run with nothing wrong did not link the program"
[[ -z $(ls -A "$work/full/com.tolv.ombrix" 2>&1) ]] || fail "the write check left something: $(ls -A "$work/full/com.tolv.ombrix")"
umount "$work/full" "$work/ro-data" 2>/dev/null
# The stand-in program exits 5: scripts/run passes that on, not 3.
cat >"$work/run-tools/cmake" <<'STAND_IN'
#!/bin/sh
[ "$1" = --build ] || exit 0
mkdir -p build/release/bin
printf '#!/bin/sh\necho "stand-in ombrix failed" >&2\nexit 5\n' >build/release/bin/ombrix
chmod +x build/release/bin/ombrix
STAND_IN
for target in "$work/run-link" "$work/not-on-path"; do
  rm -rf "$tree/build"
  as_user env -i PATH="$work/run-tools" HOME="$on_path_home" XDG_DATA_HOME="$work/data" OMBRIX_BIN_DIR="$target" \
    "$tree/scripts/run" >/dev/null 2>"$work/err"
  status=$?
  [[ $status -eq 5 ]] || fail "scripts/run, failing program, link into $target: exit $status: $(cat "$work/err")"
done

# 10. An older ombrix earlier on a new login shell's PATH, a link to
# another clone or a file of its own: the shell would run it rather than
# the link, so both forms refuse, naming it and the command that removes
# it; once that command has run, the link is made and a new login shell
# finds this program.
mkdir -p "$work/later"
give "$work/later"
for kind in link file; do
  rm -f "$work/old-first/ombrix" "$work/later/ombrix"
  if [[ $kind == link ]]; then
    ln -s "$work/old-clone/ombrix" "$work/old-first/ombrix"
    described="$work/old-first/ombrix (a link to $work/old-clone/ombrix)"
  else
    cp "$work/old-clone/ombrix" "$work/old-first/ombrix"
    described="$work/old-first/ombrix (a file of its own)"
  fi
  give "$work/old-first"
  printf 'PATH="%s:%s:$PATH"\n' "$work/old-first" "$work/later" >"$work/shadow-home/.profile"
  for mode in --check ""; do
    link HOME="$work/shadow-home" OMBRIX_BIN_DIR="$work/later" -- ${mode:+"$mode"} "$program"
    status=$?
    [[ $status -eq 1 ]] || fail "older $kind earlier $mode: exit $status: $(cat "$work/err")"
    one_line "older $kind earlier $mode"
    says "older $kind earlier $mode" "a new login shell would run $described before $work/later/ombrix"
    says "older $kind earlier $mode" "remove what is old with: rm -- $work/old-first/ombrix, then run scripts/run again"
  done
  [[ ! -e $work/later/ombrix ]] || fail "older $kind earlier: a link was made behind it"
  fix=$(sed -n 's/.*remove what is old with: \(rm -- [^,]*\), then.*/\1/p' "$work/err")
  as_user env -i PATH="$tools" sh -c "$fix" || fail "older $kind earlier: the fix '$fix' failed"
  link HOME="$work/shadow-home" OMBRIX_BIN_DIR="$work/later" -- "$program"
  status=$?
  [[ $status -eq 0 ]] || fail "older $kind earlier, after the fix: exit $status: $(cat "$work/err")"
  found=$(as_user env -i HOME="$work/shadow-home" sh -lc 'command -v ombrix' 2>&1)
  [[ $found == "$work/later/ombrix" ]] || fail "older $kind earlier, a new login shell after the fix: $found"
done

# 8. A folder a new login shell does not put on the PATH (Debian's root
# profile, for one, adds no ~/.local/bin): refused with the line to add
# and where; once it is added, the link is made and a new login shell
# finds the program.
bare_home=$work/bare-home
mkdir -p "$bare_home/.local/bin"
cp /usr/share/base-files/dot.profile "$bare_home/.profile" 2>/dev/null || : >"$bare_home/.profile"
give "$bare_home"
for mode in --check ""; do
  link HOME="$bare_home" OMBRIX_BIN_DIR="$bare_home/.local/bin" -- ${mode:+"$mode"} "$program"
  status=$?
  [[ $status -eq 1 ]] || fail "not on PATH $mode: exit $status: $(cat "$work/err")"
  one_line "not on PATH $mode"
  says "not on PATH $mode" "$bare_home/.local/bin $not_on_path"
  says "not on PATH $mode" "add the line export PATH=\"$bare_home/.local/bin:\$PATH\" to ~/.profile"
done
[[ ! -e $bare_home/.local/bin/ombrix ]] || fail "a link was made in a folder off the PATH"
added=$(sed -n 's/.*add the line \(export PATH=".*:\$PATH"\) to ~\/.profile.*/\1/p' "$work/err")
as_user sh -c "echo '$added' >>'$bare_home/.profile'"
link HOME="$bare_home" OMBRIX_BIN_DIR="$bare_home/.local/bin" -- "$program"
status=$?
[[ $status -eq 0 ]] || fail "after adding the line: exit $status: $(cat "$work/err")"
found=$(as_user env -i HOME="$bare_home" "${sanitizers[@]}" sh -lc 'command -v ombrix' 2>&1)
[[ $found == "$bare_home/.local/bin/ombrix" ]] || fail "a new login shell after adding the line: $found"

# 9. Root, with Debian's root profile and a file of that name in the way:
# the folder suggested instead is one a new login shell of root puts on
# its PATH, never ~/.local/bin, which that profile does not add.
if [[ $(id -u) -eq 0 ]]; then
  root_home=$work/root-home
  mkdir -p "$root_home"
  cp /usr/share/base-files/dot.profile "$root_home/.profile" 2>/dev/null || : >"$root_home/.profile"
  env -i PATH="$tools" HOME="$root_home" OMBRIX_BIN_DIR="$work/with-file" "$link_program" --check "$program" \
    >/dev/null 2>"$work/err"
  status=$?
  [[ $status -eq 1 ]] || fail "root, existing file: exit $status: $(cat "$work/err")"
  one_line "root, existing file"
  suggested=$(sed -n 's/.*for example: OMBRIX_BIN_DIR=\([^ ]*\) scripts\/run$/\1/p' "$work/err")
  root_path=$(env -i HOME="$root_home" sh -lc 'printf %s "$PATH"')
  [[ -n $suggested && ":$root_path:" == *":$suggested:"* ]] ||
    fail "root, existing file: the folder suggested is not on root's login PATH ($root_path): $(cat "$work/err")"

  # A folder root may write by its bits but not in fact (read-only): found
  # by the check, before any build.
  mkdir "$work/read-only"
  mount -t tmpfs -o size=16k,ro tmpfs "$work/read-only" || fail "root, read-only folder: could not mount"
  echo "PATH=\"$work/read-only:\$PATH\"" >>"$root_home/.profile"
  env -i PATH="$tools" HOME="$root_home" OMBRIX_BIN_DIR="$work/read-only" "$link_program" --check "$program" \
    >/dev/null 2>"$work/err"
  status=$?
  umount "$work/read-only"
  [[ $status -eq 1 ]] || fail "root, read-only folder: exit $status: $(cat "$work/err")"
  one_line "root, read-only folder"
  says "root, read-only folder" "a link cannot be made in $work/read-only: Read-only file system"
fi

if [[ $failures -ne 0 ]]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "all cases passed"
