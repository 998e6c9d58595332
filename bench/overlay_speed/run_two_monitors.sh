#!/usr/bin/env bash
# The overlay's speed against `flameshot gui` on two 3840x2160 monitors side by side (one 7680x2160
# Xvfb screen split with xrandr): key press to the frozen image and the shade on both monitors.
#   bench/overlay_speed/run_two_monitors.sh BUILD_DIR     (BENCH_SERIES, BENCH_RUNS as in run.sh)
export BENCH_SIZE=7680x2160 BENCH_MONITORS=two BENCH_SERIES=${BENCH_SERIES:-open idle}
exec "$(cd "$(dirname "$0")" && pwd)/run.sh" "$@"
