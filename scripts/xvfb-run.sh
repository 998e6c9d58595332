#!/usr/bin/env bash
# Runs a command on a fresh virtual desktop: its own Xvfb display, a session D-Bus, a temporary HOME
# and XDG folders. Options before the command:
#   --size WxH       screen size (default 1920x1080)
#   --monitors SPEC  "two" splits the screen into LEFT and RIGHT monitors with xrandr --setmonitor
#   --wm             start openbox (focus and stacking)
#   --compositor     start xcompmgr (transparency)
#   --notifications  start dunst (read back with dunstctl history)
#   --keep-home      keep HOME and XDG folders from the caller
set -euo pipefail
size=1920x1080
monitors=""
wm=0
compositor=0
notifications=0
keep_home=0
while [ $# -gt 0 ]; do
    case "$1" in
        --size) size=$2; shift 2 ;;
        --monitors) monitors=$2; shift 2 ;;
        --wm) wm=1; shift ;;
        --compositor) compositor=1; shift ;;
        --notifications) notifications=1; shift ;;
        --keep-home) keep_home=1; shift ;;
        --) shift; break ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "usage: $0 [options] command..." >&2; exit 2; }

work=$(mktemp -d /tmp/pixmora-xvfb.XXXXXX)
pids=()
# The command's status is the script's: a service the session bus started can still be writing
# into HOME while the folder goes, which must not fail a run whose test passed.
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for _ in 1 2 3 4 5; do
        rm -rf "$work" 2>/dev/null && break
        sleep 0.2
    done
    return 0
}
trap cleanup EXIT

exec 3>"$work/displayfd"
Xvfb -displayfd 3 -screen 0 "${size}x24" -noreset -nolisten tcp +extension RANDR +extension Composite \
    >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$work/displayfd" ] && break
    sleep 0.05
done
[ -s "$work/displayfd" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/displayfd")"
exec 3>&-
unset WAYLAND_DISPLAY

if [ "$keep_home" -eq 0 ]; then
    export HOME="$work/home"
    export XDG_CONFIG_HOME="$HOME/.config" XDG_STATE_HOME="$HOME/.local/state"
    export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
    export XDG_RUNTIME_DIR="$work/run"
    mkdir -p "$HOME/Desktop" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
    mkdir -m 700 -p "$XDG_RUNTIME_DIR"
fi

if [ "$monitors" = "two" ]; then
    w=${size%x*}; h=${size#*x}; half=$((w / 2))
    # Millimetre sizes keep the reported DPI near 96.
    mm_w=$((half * 254 / 960)); mm_h=$((h * 254 / 960))
    xrandr --setmonitor LEFT "${half}/${mm_w}x${h}/${mm_h}+0+0" screen >/dev/null
    xrandr --setmonitor RIGHT "${half}/${mm_w}x${h}/${mm_h}+${half}+0" none >/dev/null
fi

export PIXMORA_TEST_WORK="$work"
inner="$work/inner.sh"
cat >"$inner" <<INNER
#!/usr/bin/env bash
set -e
pids=()
if [ $wm -eq 1 ]; then openbox >"$work/openbox.log" 2>&1 & pids+=(\$!); fi
if [ $compositor -eq 1 ]; then xcompmgr >"$work/xcompmgr.log" 2>&1 & pids+=(\$!); fi
if [ $notifications -eq 1 ]; then dunst >"$work/dunst.log" 2>&1 & pids+=(\$!); fi
# Give the helpers a moment to take their selections before the test starts. A window mapped while
# the window manager is still starting up can be left unmapped for good, so wait until it says it
# manages the screen (on a loaded machine that can take seconds).
if [ \${#pids[@]} -gt 0 ]; then sleep 0.5; fi
if [ $wm -eq 1 ]; then
    for _ in \$(seq 200); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        sleep 0.05
    done
fi
if [ $notifications -eq 1 ]; then
    for _ in \$(seq 200); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \\
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q true && break
        sleep 0.05
    done
fi
set +e
"\$@"
rc=\$?
for pid in "\${pids[@]}"; do kill "\$pid" 2>/dev/null; done
exit \$rc
INNER
chmod +x "$inner"
dbus-run-session -- "$inner" "$@"
