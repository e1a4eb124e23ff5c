#!/usr/bin/env bash
# zuvi512.exe under wine and the Linux zuvi512 agree byte for byte: each decrypts the other's
# envelopes back to exactly the clear bytes (empty, a Ctrl+Z byte, CR LF and LF, all 256 byte
# values, 200 KB), both refuse a changed envelope and a wrong key alike (status 2, nothing on
# standard output, the same reason), and their help texts are the same bytes. The Windows one
# also takes a key file whose name is outside the ANSI code page.
# Usage: zuvi512_across_test.sh LINUX_ZUVI512 WINDOWS_ZUVI512_EXE
set -euo pipefail
linux=$1
windows=$2
export WINEDEBUG=${WINEDEBUG:--all}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
win() { wine "$windows" "$@"; }

printf 'Zk3Qp9LmT2vX8rNc5WbY1sHd7JfG4aKe6UoR0iPqM2xC9tVn3LyB8wEz5DgS1h\r\n' >key.txt
cp key.txt "cl$(printf '\xc3\xa9')-$(printf '\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87').txt"
unicode_key=$(ls cl*-*.txt)
printf 'Another key entirely, 64 characters long: 0123456789abcdefghijkl' >other-key.txt

: >empty.in
printf 'a' >one.in
printf 'before\x1aafter' >ctrl-z.in
printf 'line one\r\nline two\nline three\r\n' >line-ends.in
for i in $(seq 0 255); do printf "\\$(printf '%03o' "$i")"; done >all-bytes.in
head -c 200000 /dev/urandom >large.in

for input in *.in; do
  name=${input%.in}
  "$linux" encrypt --key-file key.txt <"$input" >"$name.linux.env"
  win encrypt --key-file "$unicode_key" <"$input" >"$name.windows.env"
  win decrypt --key-file key.txt <"$name.linux.env" >"$name.by-windows" || fail "$name: Windows cannot decrypt Linux's envelope"
  "$linux" decrypt --key-file key.txt <"$name.windows.env" >"$name.by-linux" || fail "$name: Linux cannot decrypt Windows' envelope"
  cmp -s "$input" "$name.by-windows" || fail "$name: Windows' clear bytes differ"
  cmp -s "$input" "$name.by-linux" || fail "$name: Linux's clear bytes differ"
  [[ $(stat -c %s "$name.linux.env") == $(stat -c %s "$name.windows.env") ]] || fail "$name: envelope lengths differ"
done

# A changed digit in the middle of an envelope, and the wrong key: refused by both alike.
env=line-ends.linux.env
middle=$(($(stat -c %s "$env") / 2))
digit=$(dd if="$env" bs=1 skip="$middle" count=1 2>/dev/null)
[[ $digit == 0 ]] && swap=1 || swap=0
{ head -c "$middle" "$env"; printf '%s' "$swap"; tail -c +"$((middle + 2))" "$env"; } >changed.env
for case in "changed.env key.txt" "$env other-key.txt"; do
  read -r envelope key_file <<<"$case"
  set +e
  "$linux" decrypt --key-file "$key_file" <"$envelope" >linux.out 2>linux.err
  linux_status=$?
  win decrypt --key-file "$key_file" <"$envelope" >windows.out 2>windows.err
  windows_status=$?
  set -e
  [[ $linux_status == 2 && $windows_status == 2 ]] || fail "$case: status $linux_status on Linux, $windows_status on Windows"
  [[ ! -s linux.out && ! -s windows.out ]] || fail "$case: clear bytes were written"
  tr -d '\r' <windows.err | cmp -s linux.err - || fail "$case: the reasons differ: $(cat linux.err) / $(cat windows.err)"
done

"$linux" --help >help.linux
win --help >help.windows
cmp -s help.linux help.windows || fail "the help texts differ"

if [[ $failures -gt 0 ]]; then
  echo "$failures failed"
  exit 1
fi
echo "zuvi512 across: every envelope read both ways, refusals and help alike"
