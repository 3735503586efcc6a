#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, only those that are missing.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config
    libboost-dev libboost-system-dev libboost-stacktrace-dev
    libprotobuf-dev protobuf-compiler
    libyaml-cpp-dev libspdlog-dev libfmt-dev librdkafka-dev libcuckoo-dev rapidjson-dev
    libcli11-dev libpcg-cpp-dev zlib1g-dev libmimalloc-dev prometheus-cpp-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libssl-dev  # SHA-256: the reel sets' digests, the retry keys' bodies, kz4-math's report
    libhiredis-dev redis-server  # the shared player store and the tests that start their own
    libpng-dev  # kz4-math's tests: reading its rendered report
    python3  # the reel-set designer (tools/math/design_reels.py) and its test
    prometheus  # promtool, which checks the metrics text in the tests
    nodejs npm chromium  # the development console's build and its browser test
    clang-format clang-tidy-16 clang-16 libclang-rt-16-dev  # static checks and the fuzzers
)
if [ "${KZ4_WITH_BENCH_TOOLS:-0}" = 1 ]; then
    packages+=(wrk nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
    # A Node.js installed from elsewhere may bundle npm and conflict with Debian's package.
    if [ "$p" = npm ] && command -v npm >/dev/null; then
        continue
    fi
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" != 0 ]; then
    sudo="sudo"
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
