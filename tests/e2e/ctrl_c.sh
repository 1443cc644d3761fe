#!/usr/bin/env bash
# Ctrl+C in a terminal while the application ignores it: the launcher gives the
# child 5 s, ends it, and removes the extraction directory.
#
#   ctrl_c.sh <wine-run> <e2e_envrun.exe> <launcher.exe> <work folder>
#
# The launcher runs in a tmux pane, as a user would run it in a terminal, and
# C-c is typed into the pane. Wine turns the SIGINT that the terminal sends to
# its foreground process group into a CTRL_C_EVENT in every Wine process of the
# group, GUI programs without a console included.
set -u
wine_run=$1 envrun=$2 launcher=$3 work=$4

fail() { echo "FAIL: $*"; exit 1; }
windows_path() { local p=${1//\//\\}; echo "Z:$p"; }
linux_path() { local p=${1#Z:}; echo "${p//\\//}"; }
now() { date +%s.%N; }
# Prints the seconds from $1 to $2 with a fraction.
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
# Waits up to $2 seconds for file $1.
wait_for_file() {
  local deadline=$(( $(date +%s) + $2 ))
  while [ ! -s "$1" ]; do
    [ "$(date +%s)" -ge "$deadline" ] && return 1
    sleep 0.05
  done
}

command -v tmux >/dev/null || { echo "SKIP: tmux is not installed"; exit 77; }

rm -rf "$work"
mkdir -p "$work/tmp"
session="vespra_e2e_ctrl_c_$$"
trap 'tmux kill-session -t "$session" 2>/dev/null' EXIT

command=$(printf '%q ' "$wine_run" "$envrun" --exit-file "$(windows_path "$work/exit")" \
  "TMP=$(windows_path "$work/tmp")" "TEMP=$(windows_path "$work/tmp")" \
  PROBE_ACTION=ignore_ctrl_c "PROBE_READY_FILE=$(windows_path "$work/ready")" PROBE_WAIT_MS=30000 \
  -- "$(windows_path "$launcher")")
tmux new-session -d -s "$session" -x 160 -y 40 "$command; sleep 60" || fail "cannot start tmux"

wait_for_file "$work/ready" 20 || fail "the probe did not report ready; pane: $(tmux capture-pane -p -t "$session")"
extraction=$(linux_path "$(head -n 1 "$work/ready" | tr -d '\r')")
case "$extraction" in "$work/tmp/onefile_"*) ;; *) fail "extraction directory $extraction is not under $work/tmp" ;; esac
[ -d "$extraction" ] || fail "extraction directory $extraction does not exist while the child runs"

start=$(now)
tmux send-keys -t "$session" C-c
# The child ignores the event and keeps counting.
sleep 3
beat_while_waiting=$(cat "$work/ready.beat")
sleep 0.5
[ "$(cat "$work/ready.beat")" != "$beat_while_waiting" ] || fail "the child stopped at once: it should have ignored Ctrl+C"

wait_for_file "$work/exit" 20 || fail "the launcher did not end within 20 s after Ctrl+C"
end=$(now)
elapsed=$(seconds "$start" "$end")
exit_code=$(tr -d '\r\n' < "$work/exit")
echo "launcher ended $elapsed s after Ctrl+C with exit code $exit_code"

awk -v e="$elapsed" 'BEGIN { exit !(e >= 4.8 && e <= 12) }' || fail "expected about 5 s, took $elapsed s"
[ ! -e "$extraction" ] || fail "extraction directory $extraction is still there"
beat=$(cat "$work/ready.beat")
sleep 0.5
[ "$(cat "$work/ready.beat")" = "$beat" ] || fail "the child still runs after the launcher ended"
# The child's code (0, from TerminateProcess) when the main thread returns
# first, STATUS_CONTROL_C_EXIT when the default handling ends the launcher.
case "$exit_code" in 0x00000000|0xC000013A) ;; *) fail "unexpected exit code $exit_code" ;; esac
echo "PASS"
