#!/bin/sh
# Sets up a fresh machine, builds the library three ways (plain, with
# AddressSanitizer + UndefinedBehaviorSanitizer, with ThreadSanitizer) and
# runs every test of each build.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

scripts/deps.sh test

JOBS=$(nproc)
run_build() {
    dir=$1; shift
    echo "=== $dir: configure and build"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    ninja -C "$dir"
    echo "=== $dir: tests"
    (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 90)
}

# Each only affects the build it names.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_build build/plain

echo "=== install, and build a host against the installed copy with pkg-config and with CMake"
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
cmake --install build/plain --prefix "$PREFIX" >/dev/null
PC_DIR=$(dirname "$(find "$PREFIX" -name KvTQ.pc | head -1)")
cc examples/host.c $(PKG_CONFIG_PATH="$PC_DIR" pkg-config --define-variable=prefix="$PREFIX" --cflags --libs KvTQ) -o "$PREFIX/host"
LIB_DIR=$(PKG_CONFIG_PATH="$PC_DIR" pkg-config --define-variable=prefix="$PREFIX" --variable=libdir KvTQ)
cmake -S tests/package -B "$PREFIX/package-build" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DKVTQ_HOST_SOURCE="$ROOT/examples/host.c" >/dev/null
ninja -C "$PREFIX/package-build" >/dev/null
# Run without arguments, each host prints its usage and exits with 2.
for host in "$PREFIX/host" "$PREFIX/package-build/host"; do
    status=0
    LD_LIBRARY_PATH="$LIB_DIR" "$host" >/dev/null 2>&1 || status=$?
    [ "$status" -eq 2 ] || { echo "installed host $host did not run (status $status)"; exit 1; }
done
run_build build/asan -DKVTQ_SANITIZE=ON
run_build build/tsan -DKVTQ_TSAN=ON -DKVTQ_BUILD_BENCH=OFF

echo "=== all tests passed"
