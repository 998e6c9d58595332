#!/usr/bin/env bash
# The memory table on one 3840x2160 Xvfb screen, the program and Flameshot's daemon in the same run.
#   bench/memory/run.sh BUILD_DIR [RUNS]
# PIXMORA_IDLE_SECONDS=10 PIXMORA_SOAK_CAPTURES=60 make a quick run.
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${PIXMORA_TEST_WORK:-}" ]; then
    exec "$here/../../scripts/xvfb-run.sh" --size 3840x2160 --wm --notifications -- "$0" "$@"
fi
echo "== $(date -u '+%Y-%m-%d %H:%M') UTC"
exec "$build/bench/memory/memory_bench" "$build/src/pixmora" "${2:-3}"
