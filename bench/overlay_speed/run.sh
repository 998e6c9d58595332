#!/usr/bin/env bash
# The overlay's speed against `flameshot gui` on one 3840x2160 Xvfb screen, in one run: each series
# for the program and then for its peer, the load printed before and after each; then where a drag's
# frame time goes in the program (perf), written to the file named at the end.
#   bench/overlay_speed/run.sh BUILD_DIR
# BENCH_RUNS (15), BENCH_IDLE_RUNS (5), BENCH_IDLE_SECONDS (60), BENCH_START_RUNS (5), BENCH_PERF_RUNS
# (5) change the defaults; BENCH_SERIES picks series ("open idle quiet first stress perf"). Series
# "quiet" presses the key after the overlay windows have let their buffers go (BENCH_QUIET_SECONDS,
# 10, passed to the program as its quiet while; each press waits two of them), the peer after as
# long. BENCH_SIZE (3840x2160) sets the screen. BENCH_TIME_LIMIT (3600 s) bounds the whole run: a
# series still running then is ended with everything it started.
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${PIXMORA_TEST_WORK:-}" ]; then
    exec "$here/../../scripts/xvfb-run.sh" --size "${BENCH_SIZE:-3840x2160}" ${BENCH_MONITORS:+--monitors "$BENCH_MONITORS"} \
        --wm -- "$here/run.sh" "$build"
fi
bench="$build/bench/overlay_speed/overlay_speed_bench"
ours="$build/src/pixmora"
runs=${BENCH_RUNS:-15}
series=${BENCH_SERIES:-open idle quiet first stress perf}
profile=${BENCH_PERF_REPORT:-$build/overlay_speed_perf.txt}
source "$here/../bounded.sh"
deadline=$((SECONDS + ${BENCH_TIME_LIMIT:-3600}))
# One series of the benchmark within what is left of the run's time.
measure() {
    local left=$((deadline - SECONDS))
    if [ "$left" -le 0 ]; then
        echo "== no time left for: $*" >&2
        return 0
    fi
    bounded "$left" "$bench" "$@" || echo "== ended with status $?: $*" >&2
}
# A plain desktop around the probes, which the benchmark repaints at every look.
xsetroot -solid '#c08040'
echo "== $(date -u '+%Y-%m-%d %H:%M') UTC, $(xdpyinfo | awk '/dimensions:/ {print $2}'), load $(cut -d' ' -f1-3 /proc/loadavg)"
# The top entries of each busy process in a perf recording, self time only.
perf_report() {
    set +o pipefail
    echo "# perf record -g over drags of a 1000x800 selection on the overlay; perf report --no-children,"
    echo "# shares of all samples of the program's processes and the X server"
    perf report -i "$1" --no-children --stdio --sort comm 2>/dev/null | grep -E '^ +[0-9.]+%' | head -5
    for comm in $(perf report -i "$1" --no-children --stdio --sort comm 2>/dev/null | awk '/^ +[0-9.]+%/ {print $2}' | head -4); do
        echo "## $comm: by library"
        perf report -i "$1" --no-children --stdio --comms "$comm" --sort dso -g none 2>/dev/null |
            grep -E '^ +[0-9.]+%' | head -6
        echo "## $comm: by symbol (addresses where the library has no symbols)"
        perf report -i "$1" --no-children --stdio --comms "$comm" --sort dso,sym -g none 2>/dev/null |
            grep -E '^ +[0-9.]+%' | head -15
    done
}
for s in $series; do
    case $s in
        open) measure open "$ours" "$runs"; measure open flameshot "$runs" ;;
        idle) measure idle "$ours" "${BENCH_IDLE_RUNS:-5}"; measure idle flameshot "${BENCH_IDLE_RUNS:-5}" ;;
        quiet)
            quiet=${BENCH_QUIET_SECONDS:-10}
            PIXMORA_OVERLAY_RELEASE_SECONDS=$quiet BENCH_IDLE_SECONDS=$((2 * quiet)) \
                measure idle "$ours" "${BENCH_IDLE_RUNS:-5}"
            BENCH_IDLE_SECONDS=$((2 * quiet)) measure idle flameshot "${BENCH_IDLE_RUNS:-5}"
            ;;
        first) measure first "$ours" "${BENCH_START_RUNS:-5}"; measure first flameshot "${BENCH_START_RUNS:-5}" ;;
        stress) measure stress "$ours" "$runs"; measure stress flameshot "$runs" ;;
        perf)
            data=$(mktemp /tmp/overlay-speed-perf.XXXXXX)
            BENCH_PERF_DATA=$data measure perf "$ours" "${BENCH_PERF_RUNS:-5}"
            perf_report "$data" >"$profile"
            rm -f "$data"
            echo "   where the frame time goes (top entries per process): $profile"
            awk '/^##/ {n = 0; print; next} n++ < 6' "$profile"
            ;;
    esac
done
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
