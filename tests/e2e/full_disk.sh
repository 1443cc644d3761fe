#!/usr/bin/env bash
# A full disk while unpacking: the system error line for code 112 on standard
# error, exit code 2, and what was written stays on disk.
#
#   full_disk.sh <wine-run> <e2e_envrun.exe> <launcher.exe> <work folder>
#
# The launcher's payload is one 4 MiB file; TMP points at a 1 MiB tmpfs.
set -u
wine_run=$1 envrun=$2 launcher=$3 work=$4

fail() { echo "FAIL: $*"; exit 1; }
windows_path() { local p=${1//\//\\}; echo "Z:$p"; }

mount_point="$work/tmpfs"
mountpoint -q "$mount_point" 2>/dev/null && umount "$mount_point"
rm -rf "$work"
mkdir -p "$mount_point"
if ! reason=$(mount -t tmpfs -o size=1m vespra_e2e_full_disk "$mount_point" 2>&1); then
  echo "SKIP: cannot mount a tmpfs (mounting needs root or CAP_SYS_ADMIN): $reason"
  exit 77
fi
trap 'umount "$mount_point"' EXIT

"$wine_run" "$envrun" --exit-file "$(windows_path "$work/exit")" \
  "TMP=$(windows_path "$mount_point")" "TEMP=$(windows_path "$mount_point")" \
  -- "$(windows_path "$launcher")" >"$work/out" 2>"$work/err" </dev/null
exit_code=$(tr -d '\r\n' < "$work/exit" 2>/dev/null)
echo "exit code $exit_code; standard error: $(cat "$work/err")"

[ "$exit_code" = "0x00000002" ] || fail "expected exit code 0x00000002"
[ ! -s "$work/out" ] || fail "unexpected standard output: $(cat "$work/out")"
[ "$(wc -l < "$work/err")" = 1 ] || fail "expected one line on standard error"
line=$(tr -d '\r' < "$work/err")
pattern="^Error, couldn't unpack file to target path\\. \\(\\[Error 112\\] [^)]+\\)$"
[[ $line =~ $pattern ]] || fail "not the disk-full message"
# The failure leaves the directory and the part of the file that fitted.
shopt -s nullglob
left=("$mount_point"/onefile_*/app.dll)
[ "${#left[@]}" = 1 ] || fail "expected one partly written app.dll, found ${#left[@]}"
size=$(stat -c %s "${left[0]}")
[ "$size" -gt 0 ] && [ "$size" -lt $((4 << 20)) ] || fail "app.dll has $size bytes"
echo "PASS"
