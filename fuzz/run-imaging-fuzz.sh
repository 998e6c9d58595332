#!/bin/sh
# Builds the decoder fuzzer with clang in build-fuzz/ and runs it for the given seconds (default 300).
# Findings land in build-fuzz/fuzz-imaging/findings/.
set -eu
seconds=${1:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target imaging_fuzz_decode imaging_fuzz_seeds -j 4
work=$build/fuzz-imaging
mkdir -p "$work/seeds" "$work/corpus" "$work/findings"
"$build/imaging_fuzz_seeds" "$work/seeds"
exec "$build/imaging_fuzz_decode" "$work/corpus" "$work/seeds" \
    -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=3072 -timeout=20 \
    -artifact_prefix="$work/findings/" -print_final_stats=1
