#!/usr/bin/env bash
# The overlay's rows (key to image and shade, hover, drags, clipboard, PSS with the overlay open)
# against `flameshot gui` on one monitor of each common size, a fresh Xvfb screen for each.
#   bench/overlay_speed/run_sizes.sh BUILD_DIR     (BENCH_SIZES, BENCH_SERIES, BENCH_RUNS as in run.sh)
# BENCH_TIME_LIMIT (1800 s) bounds each size.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for size in ${BENCH_SIZES:-1920x1080 2560x1440 3840x2160}; do
    BENCH_SIZE=$size BENCH_SERIES=${BENCH_SERIES:-open} BENCH_TIME_LIMIT=${BENCH_TIME_LIMIT:-1800} "$here/run.sh" "$@"
done
