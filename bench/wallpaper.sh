# Sourced by the benchmarks' scripts. Screen content like a desktop's, a gradient wallpaper with
# lines of text over it, at the screen's size and set as the root's background.
#   desktop_wallpaper WORK_DIR PATH/TO/pixmora_capture_png
desktop_wallpaper() {
    local work=$1 tool=$2 width height
    read -r width height < <(xdpyinfo | awk '/dimensions:/ { split($2, size, "x"); print size[1], size[2] }')
    for i in $(seq 1 130); do
        echo "$i  The quick brown fox jumps over the lazy dog — Zwölf Boxkämpfer jagen Viktor quer über den großen Sylter Deich. 0123456789"
    done >"$work/text.txt"
    convert -size "${width}x${height}" gradient:'#204060-#e0e8f0' -font DejaVu-Sans -pointsize 15 -fill '#101010' \
        -annotate +40+30 "$(cat "$work/text.txt")" "$work/screen.png"
    "$tool" --wallpaper "$work/screen.png"
    xdotool mousemove 10 10
}
