#!/usr/bin/env bash
# Idle memory: the program started with its welcome already seen (so no window ever opens), left
# alone for a minute, then the PSS of it and every process it started, with the largest mappings of
# each; Flameshot's resident daemon measured the same way in the same run. Run under
# scripts/xvfb-run.sh, which gives a fresh HOME.
#   bench/shell/idle_pss.sh build/src/pixmora [seconds]
set -euo pipefail
program=$(realpath "$1")
wait_s=${2:-60}

pss_kb() { awk '/^Pss:/ {s += $2} END {print s + 0}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
# PSS shares a library's pages with every process that maps it, so it falls when other programs
# run; RSS and the private pages (USS) do not.
rss_uss() {
    awk '/^Rss:/ {r += $2} /^Private_(Clean|Dirty):/ {u += $2} END {printf "RSS %.1f MB, USS %.1f MB", r / 1024, u / 1024}' \
        "/proc/$1/smaps_rollup" 2>/dev/null
}
tree_pids() { echo "$1"; for c in $(pgrep -P "$1" || true); do tree_pids "$c"; done; }

report() {
    local name=$1 root=$2 total=0
    for pid in $(tree_pids "$root"); do
        local kb; kb=$(pss_kb "$pid")
        total=$((total + kb))
        printf '  %-28s pid %-7s %7.1f MB PSS (%s)\n' "$(tr '\0' ' ' < /proc/$pid/cmdline | cut -c1-28)" "$pid" \
            "$(echo "$kb/1024" | bc -l)" "$(rss_uss "$pid")"
        # The mappings that hold most of it: file-backed by library, anonymous as one line each.
        awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "" ? "[anon]" : $6)} /^Pss:/ {sum[name] += $2}
             END {for (n in sum) printf "      %8.1f MB  %s\n", sum[n] / 1024, n}' "/proc/$pid/smaps" |
            sort -rn | head -12
    done
    printf '%s: %.1f MB PSS in all\n' "$name" "$(echo "$total/1024" | bc -l)"
}

mkdir -p "$XDG_CONFIG_HOME/org.pixmora.Pixmora"
echo '{"welcomeShown": true}' > "$XDG_CONFIG_HOME/org.pixmora.Pixmora/settings.json"
"$program" >/dev/null 2>&1 &
ours=$!
flameshot >/dev/null 2>&1 &
theirs=$!
sleep "$wait_s"
report "pixmora after ${wait_s} s" "$ours"
report "flameshot daemon after ${wait_s} s" "$theirs"
kill "$ours" "$theirs" 2>/dev/null || true
wait 2>/dev/null || true
