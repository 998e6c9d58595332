#!/usr/bin/env bash
# The capture workflow inside the running program against scrot, maim and flameshot as whole
# commands, on the same 3840x2160 screen in the same run. Run inside scripts/xvfb-run.sh.
#   run.sh PATH/TO/pixmora_workflow_bench PATH/TO/pixmora_capture_png (which sets the wallpaper)
set -euo pipefail
source "$(dirname "$0")/../wallpaper.sh"
ours=$1
wallpaper_tool=$2
runs=${BENCH_RUNS:-15}
work=$(mktemp -d /tmp/pixmora-bench-workflow.XXXXXX)
trap 'rm -rf "$work"' EXIT
read -r width height < <(xdpyinfo | awk '/dimensions:/ { split($2, size, "x"); print size[1], size[2] }')

desktop_wallpaper "$work" "$wallpaper_tool"

echo "Screen ${width}x${height}, $runs runs each (medians)"
"$ours" "$runs"

commands=()
tools=()
command -v scrot >/dev/null && { tools+=(scrot); commands+=("scrot -o $work/scrot.png"); }
command -v maim >/dev/null && { tools+=(maim); commands+=("maim $work/maim.png"); }
command -v flameshot >/dev/null && { tools+=(flameshot); commands+=("flameshot full -p $work/flameshot.png"); }
[ ${#commands[@]} -gt 0 ] || exit 0
hyperfine --style none --warmup 2 --runs "$runs" --export-json "$work/times.json" "${commands[@]}" >/dev/null 2>"$work/hyperfine.log" ||
    { cat "$work/hyperfine.log" >&2; exit 1; }
python3 - "$work/times.json" "$work" "${tools[@]}" <<'PY'
import json, os, sys
times = json.load(open(sys.argv[1]))["results"]
work, tools = sys.argv[2], sys.argv[3:]
for tool, result in zip(tools, times):
    path = os.path.join(work, tool + ".png")
    size = os.path.getsize(path) if os.path.exists(path) else 0
    print(f"{tool:<10} full screen to PNG file (whole command): median {result['median'] * 1000:.1f} ms, {size} bytes")
PY
