#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need, when
# any is missing. Sourced-free: run it directly; it uses sudo when not root.
set -eu

PACKAGES="build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev \
libmosquitto-dev mosquitto mosquitto-clients libqrencode-dev libzbar-dev zbar-tools \
libcurl4-openssl-dev rapidjson-dev libssl-dev openssl ca-certificates libicu-dev \
googletest libgtest-dev libgmock-dev libbenchmark-dev"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
