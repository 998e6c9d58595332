#!/usr/bin/env bash
# A full-screen capture saved as PNG, as a whole command each: ours against scrot, maim and
# flameshot on the same screen in the same run. Run inside scripts/xvfb-run.sh --size 3840x2160.
#   run.sh PATH/TO/pixmora_capture_png
set -euo pipefail
source "$(dirname "$0")/../wallpaper.sh"
ours=$1
runs=${BENCH_RUNS:-15}
work=$(mktemp -d /tmp/pixmora-bench-capture.XXXXXX)
trap 'rm -rf "$work"' EXIT
read -r width height < <(xdpyinfo | awk '/dimensions:/ { split($2, size, "x"); print size[1], size[2] }')

desktop_wallpaper "$work" "$ours"

tools=(ours)
commands=("$ours $work/ours.png")
command -v scrot >/dev/null && { tools+=(scrot); commands+=("scrot -o $work/scrot.png"); }
command -v maim >/dev/null && { tools+=(maim); commands+=("maim $work/maim.png"); }
if command -v flameshot >/dev/null; then
    tools+=(flameshot); commands+=("flameshot full -p $work/flameshot.png")
fi

echo "Screen ${width}x${height}, $runs runs each (hyperfine, medians)"
hyperfine --style none --warmup 2 --runs "$runs" --export-json "$work/times.json" "${commands[@]}" >/dev/null 2>"$work/hyperfine.log" ||
    { cat "$work/hyperfine.log" >&2; exit 1; }
python3 - "$work/times.json" "$work" "${tools[@]}" <<'PY'
import json, os, sys
times = json.load(open(sys.argv[1]))["results"]
work, tools = sys.argv[2], sys.argv[3:]
fastest_peer = min(r["median"] for t, r in zip(tools, times) if t != "ours") if len(tools) > 1 else None
print(f"{'tool':<10} {'median ms':>10} {'bytes':>10}")
for tool, result in zip(tools, times):
    path = os.path.join(work, tool + ".png")
    size = os.path.getsize(path) if os.path.exists(path) else 0
    print(f"{tool:<10} {result['median'] * 1000:>10.1f} {size:>10}")
if fastest_peer:
    ours = times[0]["median"]
    print(f"ours is {fastest_peer / ours:.1f}x faster than the fastest peer")
PY
"$ours" "$work/ours.png" --phases 10
