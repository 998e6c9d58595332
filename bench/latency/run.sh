#!/usr/bin/env bash
# The latency table against Flameshot 12, on one 3840x2160 Xvfb screen in one run: the program and
# Flameshot timed from outside (latency_bench), then the overlay's and the workflow's own
# benchmarks for where the time goes inside.
#   bench/latency/run.sh BUILD_DIR        (BENCH_RUNS, PIXMORA_IDLE_SECONDS change the defaults)
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${PIXMORA_TEST_WORK:-}" ]; then
    exec "$here/../../scripts/xvfb-run.sh" --size 3840x2160 --wm --notifications -- "$0" "$build"
fi
runs=${BENCH_RUNS:-15}
echo "== $(date -u '+%Y-%m-%d %H:%M') UTC, load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/latency/latency_bench" "$build/src/pixmora" "$runs"
echo "== inside the program: the overlay's phases and its peer (bench/overlay)"
"$build/bench/overlay/overlay_bench"
echo "== inside the program: the workflow and the whole-command peers (bench/workflow)"
BENCH_RUNS=$runs "$here/../workflow/run.sh" "$build/bench/workflow/pixmora_workflow_bench" "$build/bench/capture/pixmora_capture_png"
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
