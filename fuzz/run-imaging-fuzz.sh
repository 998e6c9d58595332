#!/bin/sh
# Builds the decoder fuzzer with clang in build-fuzz/ and runs it for the given seconds (default 300)
# on the given number of parallel workers (default 1), on inputs of up to the given length (default
# 65536). An input that takes over 2 s counts as a finding, as a crash does, and so does one that
# costs more memory than its size may: a single allocation of 64 MB or more from an input of at most
# 1 KiB (such an input may declare no more than 16 MiB of pixels), 300 MB from a longer one. The run
# goes on after each. Findings land in build-fuzz/fuzz-imaging/findings/.
set -eu
seconds=${1:-300}
workers=${2:-1}
max_len=${3:-65536}
if [ "$max_len" -le 1024 ]; then
    malloc_limit=64
else
    malloc_limit=300
fi
# The sanitizer's shadow memory and the fuzzer's corpus come on top of what an input costs.
rss_limit=$((malloc_limit + 200))
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target imaging_fuzz_decode imaging_fuzz_seeds -j "$workers"
work=$build/fuzz-imaging
mkdir -p "$work/seeds" "$work/corpus" "$work/findings"
"$build/imaging_fuzz_seeds" "$work/seeds"
# The hostile files the tests keep are seeds too.
cp "$root"/tests/imaging/data/*.heic "$work/seeds/"
cd "$work"
# A small quarantine keeps the sanitizer's own memory out of the limits.
ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:malloc_context_size=8} \
exec "$build/imaging_fuzz_decode" "$work/corpus" "$work/seeds" \
    -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb="$rss_limit" -malloc_limit_mb="$malloc_limit" \
    -timeout=2 -fork="$workers" -ignore_timeouts=1 -ignore_ooms=1 -ignore_crashes=1 \
    -artifact_prefix="$work/findings/" -print_final_stats=1
