#!/bin/sh
# Runs every libFuzzer target under tests/fuzz for the given number of
# seconds each (default 60), one after another, each on a fresh copy of its
# seed corpus. Fails when any target finds a crash, a sanitizer report, a
# broken property or a hang; the input is left in
# build/fuzz/run/<target>/artifacts/ and the log in build/fuzz/run/<target>/log.
#
#   scripts/fuzz.sh [seconds-per-target]
set -eu
cd "$(dirname "$0")/.."

seconds="${1:-60}"
case "$seconds" in
    '' | *[!0-9]*) echo "usage: $0 [seconds-per-target]" >&2; exit 2 ;;
esac

scripts/deps.sh fuzz

build=build/fuzz
cmake -S . -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKVTQ_BUILD_FUZZ=ON -DKVTQ_SANITIZE=ON -DKVTQ_BUILD_TESTS=OFF >/dev/null
# Only the fuzz targets: the shared library itself is not built with clang's
# static sanitizer runtime.
ninja -C "$build" kvtq_fuzz

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=""
for seeds in tests/fuzz/corpus/*/; do
    name=$(basename "$seeds")
    run="$build/run/$name"
    rm -rf "$run"
    mkdir -p "$run/corpus" "$run/artifacts"
    cp "$seeds"* "$run/corpus/"
    printf 'fuzz %s for %ss ... ' "$name" "$seconds"
    if "$build/tests/fuzz/kvtq_fuzz_$name" -max_total_time="$seconds" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$run/artifacts/" "$run/corpus" >"$run/log" 2>&1; then
        grep -a -m 1 '^stat::number_of_executed_units' "$run/log" | sed 's/.*: */runs /' || echo ok
    else
        echo FAILED
        grep -a -m 4 -E 'runtime error|ERROR: |property failed|^SUMMARY' "$run/log" ||
            tail -n 20 "$run/log"
        grep -a -m 1 'Test unit written' "$run/log" || true
        echo "whole log: $run/log"
        failed="$failed $name"
    fi
done

if [ -n "$failed" ]; then
    echo "fuzz targets that failed:$failed" >&2
    exit 1
fi
