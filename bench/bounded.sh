# Sourced by the benchmarks' scripts. Runs a command in a process group of its own, with everything
# it starts (the program and its web processes, the peer's daemon and `flameshot gui`), and ends that
# group when the time limit is reached or the script ends in any way: a lost key press or a hung
# peer never leaves a run waiting for ever nor a child running after it.
#   bounded SECONDS command...      the command's status; 124 when the limit ended it
bounded() {
    local limit=$1 rc=0
    shift
    # With job control each background job gets a process group of its own, whose id is its pid.
    set -m
    "$@" &
    local group=$!
    (
        sleep "$limit"
        echo "== time limit of $limit s reached, ending: $*" >&2
        kill -TERM -- "-$group"
        sleep 5
        kill -KILL -- "-$group"
    ) 2>/dev/null &
    local watchdog=$!
    set +m
    # shellcheck disable=SC2064 # the ids are this call's
    trap "kill -TERM -- -$group -$watchdog 2>/dev/null; sleep 1; kill -KILL -- -$group 2>/dev/null; exit 130" INT TERM
    # shellcheck disable=SC2064
    trap "kill -TERM -- -$group -$watchdog 2>/dev/null" EXIT
    wait "$group" || rc=$?
    # What the command started and left behind goes with it.
    kill -TERM -- "-$group" "-$watchdog" 2>/dev/null || true
    trap - INT TERM EXIT
    [ "$rc" -ne 143 ] || rc=124
    return "$rc"
}
