#!/usr/bin/env bash
# Where each process of a program spends its megabytes: the PSS and USS (private pages) of its
# mappings in groups (the shared-memory image of a capture, software GL, WebKit's shared memory, the
# heap, libraries...), for the process and every process it started. Read from /proc/PID/smaps;
# run while it lives.
#   bench/memory/where.sh PID
set -euo pipefail
tree() { echo "$1"; for c in $(pgrep -P "$1" || true); do tree "$c"; done; }
for pid in $(tree "$1"); do
    [ -r "/proc/$pid/smaps" ] || continue
    name=$(tr '\0' ' ' <"/proc/$pid/cmdline" | cut -c1-60)
    awk -v who="$pid $name" '
        /^[0-9a-f]+-[0-9a-f]+ / {
            path = ""; for (i = 6; i <= NF; ++i) path = path (i > 6 ? " " : "") $i
            if (path ~ /^\/SYSV/) group = "System V shared memory (XShm: the capture'"'"'s image, cairo'"'"'s upload pool)"
            else if (path ~ /libLLVM/) group = "libLLVM (software GL)"
            else if (path ~ /(swrast|gallium|_dri\.so|libGL|libEGL|libgbm|libglapi)/) group = "Mesa and GL libraries"
            else if (path ~ /WebKit|webkit|SharedMemory/ && path ~ /memfd|\/dev\/shm/) group = "WebKit shared memory"
            else if (path ~ /memfd:|\/dev\/shm/) group = "other shared memory (" path ")"
            else if (path ~ /libwebkit2gtk|libjavascriptcore/) group = "WebKit and JavaScriptCore code"
            else if (path ~ /\.so/) group = "other libraries"
            else if (path == "[heap]") group = "heap (brk)"
            else if (path == "") group = "anonymous (malloc arenas, JavaScript heap, surfaces)"
            else if (path ~ /^\[stack/) group = "stacks"
            else if (path ~ /^\[/) group = "kernel " path
            else group = "files: " path
            next
        }
        /^Pss:/ { pss[group] += $2; total += $2 }
        /^Private_Clean:/ { private[group] += $2; uss += $2 }
        /^Private_Dirty:/ { private[group] += $2; uss += $2 }
        END {
            printf "  %s: %.1f MB PSS, %.1f MB USS\n", who, total / 1024, uss / 1024
            for (g in pss) if (pss[g] >= 512) printf "      %8.1f MB PSS  (%6.1f private)  %s\n", pss[g] / 1024, private[g] / 1024, g
        }' "/proc/$pid/smaps" | { read -r head; echo "$head"; sort -rn; }
done
