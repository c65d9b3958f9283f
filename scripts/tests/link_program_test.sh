#!/usr/bin/env bash
# The way to `ombrix` on the PATH as a user without root and without sudo
# meets it, against a program already built (the build itself is
# scripts/test's): scripts/link-program as scripts/run calls it (its check
# before the build, then the link), the README's command for such a user,
# and the program started with no HOME or with a data folder it cannot
# write. Root runs every case as the user nobody; anyone else as
# themselves. No case touches /usr/local/bin: the default folder is only
# checked, and every link goes into a scratch folder.
#
#   scripts/tests/link_program_test.sh PATH-TO-OMBRIX PATH-TO-README
set -uo pipefail

program=$(realpath "$1")
readme=$(realpath "$2")
link_program=$(dirname "$readme")/scripts/link-program
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
for tool in bash sh env realpath readlink ln id dirname mkdir; do ln -s "$(command -v "$tool")" "$tools/$tool"; done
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

# 3. A link to another clone: re-pointed, saying from where to where; then
# a link already in place is left alone without a word.
mkdir "$work/with-link"
ln -s /gone/clone/build/release/bin/ombrix "$work/with-link/ombrix"
give "$work/with-link"
link OMBRIX_BIN_DIR="$work/with-link" -- "$program"
status=$?
[[ $status -eq 0 ]] || fail "re-pointed link: exit $status: $(cat "$work/err")"
says "re-pointed link" "$work/with-link/ombrix now links to $program (it linked to /gone/clone/build/release/bin/ombrix)"
[[ $(readlink "$work/with-link/ombrix") == "$program" ]] || fail "the link was not re-pointed"
link OMBRIX_BIN_DIR="$work/with-link" -- "$program"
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

# 5. No HOME and no XDG_DATA_HOME (a service, cron, env -i): one line
# naming both, exit 1, no panic.
as_user env -i PATH=/usr/bin:/bin "${sanitizers[@]}" "$program" >/dev/null 2>"$work/err"
status=$?
[[ $status -eq 1 ]] || fail "no HOME: exit $status: $(cat "$work/err")"
one_line "no HOME"
says "no HOME" "neither XDG_DATA_HOME (an absolute path) nor HOME is set"
grep -q panicked "$work/err" && fail "no HOME: panicked"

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

if [[ $failures -ne 0 ]]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "all cases passed"
