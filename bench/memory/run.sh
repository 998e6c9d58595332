#!/usr/bin/env bash
# The memory table on one Xvfb screen (3840x2160 unless BENCH_SIZE says), the program and Flameshot's
# daemon in the same run; each row is printed as it is measured (PSS and USS), the medians at the end.
# PSS splits a shared library's pages among every process that maps it, and USS counts only the pages
# no other process maps: a row taken while other programs on the machine map WebKit's libraries reads
# low in both, and says so in a WARNING line; for the table measure alone (the last line says whether
# the run was).
#   bench/memory/run.sh BUILD_DIR [RUNS]          (RUNS 3)
# PIXMORA_IDLE_SECONDS (30) and PIXMORA_SOAK_CAPTURES (500) set the idle periods and the captures in a
# row; PIXMORA_IDLE_SECONDS=10 PIXMORA_SOAK_CAPTURES=60 make a quick run. BENCH_TIME_LIMIT (900 s a
# run) ends the whole, with everything it started, when it takes longer. MEMORY_BENCH_MAPS=1 adds,
# at each row, where each process's megabytes go (where.sh).
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${PIXMORA_TEST_WORK:-}" ]; then
    exec "$here/../../scripts/xvfb-run.sh" --size "${BENCH_SIZE:-3840x2160}" --wm --notifications -- "$0" "$@"
fi
source "$here/../bounded.sh"
runs=${2:-3}
echo "== $(date -u '+%Y-%m-%d %H:%M') UTC, load $(cut -d' ' -f1-3 /proc/loadavg)"
export MEMORY_BENCH_WHERE="$here/where.sh"
bounded "${BENCH_TIME_LIMIT:-$((runs * 900))}" "$build/bench/memory/memory_bench" "$build/src/pixmora" "$runs"
