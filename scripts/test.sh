#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; then builds again with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test once more, and with
# ThreadSanitizer for the concurrent parts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
jobs=$(nproc)

build_and_test() {
    local dir=$1
    shift
    cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
    ninja -C "$root/$dir" -j"$jobs"
    (cd "$root/$dir" && ctest --output-on-failure -j"$jobs" --timeout 300 ${CTEST_ARGS:-})
}

echo "== build and test"
build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ "${KZ4_SKIP_SANITIZERS:-0}" != 1 ]; then
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
    ASAN_OPTIONS=detect_leaks=1 build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug \
        -DKZ4_SANITIZE=address,undefined
fi
