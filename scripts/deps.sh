#!/bin/sh
# Installs the Debian packages that a command needs, when any is missing.
# Run it directly; it uses sudo when not root.
#
#   scripts/deps.sh [build|test|demo|fuzz]...    (no argument: test)
#
#   build  the library itself
#   test   build, tests and benchmarks (scripts/test.sh, scripts/bench.sh)
#   demo   build and what scripts/demo.sh runs
#   fuzz   build, clang and the compiler-rt of that clang (scripts/fuzz.sh)
set -eu

BUILD_PACKAGES="build-essential cmake ninja-build pkg-config \
libmosquitto-dev libqrencode-dev libcurl4-openssl-dev rapidjson-dev libssl-dev libicu-dev \
ca-certificates"
# The fixtures run a real broker (made with mosquitto_passwd and, for TLS,
# certificates from the openssl tool) and decode QR codes with zbar.
TEST_PACKAGES="mosquitto mosquitto-clients openssl libzbar-dev \
googletest libgtest-dev"
# The demo's stand-in web service is built from the test fixtures, so
# configuring it needs GoogleTest and zbar's library; zbarimg reads its bitmap.
DEMO_PACKAGES="mosquitto mosquitto-clients googletest libgtest-dev libzbar-dev zbar-tools"
FUZZ_PACKAGES="clang"

[ "$#" -gt 0 ] || set -- test
wanted="$BUILD_PACKAGES"
fuzz=false
for need in "$@"; do
    case "$need" in
        build) ;;
        test) wanted="$wanted $TEST_PACKAGES" ;;
        demo) wanted="$wanted $DEMO_PACKAGES" ;;
        fuzz) wanted="$wanted $FUZZ_PACKAGES"; fuzz=true ;;
        *) echo "usage: $0 [build|test|demo|fuzz]..." >&2; exit 2 ;;
    esac
done

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
updated=false
apt_update() {
    if ! $updated; then
        $SUDO apt-get update -qq
        updated=true
    fi
}

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}

install_missing() {
    missing=""
    for p in "$@"; do
        installed "$p" || case " $missing " in *" $p "*) ;; *) missing="$missing $p" ;; esac
    done
    [ -n "$missing" ] || return 0
    echo "installing:$missing"
    apt_update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
}

install_missing $wanted

if $fuzz; then
    # libFuzzer and the sanitizer runtimes come with the compiler-rt of the
    # very clang that builds the targets, whatever its version.
    major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
    if [ -z "$major" ]; then
        major=$(readlink -f "$(command -v clang)" | sed -n 's|^/usr/lib/llvm-\([0-9][0-9]*\)/.*|\1|p')
    fi
    [ -n "$major" ] || { echo "cannot tell the version of clang" >&2; exit 1; }
    runtime="libclang-rt-$major-dev"
    if ! installed "$runtime"; then
        apt_update
        # Releases before the split kept compiler-rt in libclang-common.
        apt-cache show "$runtime" >/dev/null 2>&1 || runtime="libclang-common-$major-dev"
    fi
    install_missing "$runtime"
fi
