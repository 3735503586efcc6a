#!/usr/bin/env bash
# Builds the fuzzers (every *_fuzz.cpp under src/, lib/, conf/ and tools/) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer (build-fuzz/) and runs each over its seed corpus
# (PACKAGE/testdata/fuzz/NAME beside the fuzzer's source), then searches for SECONDS more (default
# 60). New inputs go to a scratch corpus, not into the repository; a crash leaves its input in
# build-fuzz/crashes/ and fails the run. Add a fixed crash's input to the fuzzer's seed folder, so
# every later run replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}

packages=(clang-16 libclang-rt-16-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" != 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Every fuzzer source in the tree, so a new one runs without being listed here; each must also
# be named in its folder's add_package(... FUZZ ...), or the build below fails on it.
mapfile -t fuzzers < <(find "$root/src" "$root/lib" "$root/conf" "$root/tools" -name '*_fuzz.cpp' \
    -printf '%f\n' | sed 's/\.cpp$//' | sort -u)
if [ ${#fuzzers[@]} -eq 0 ]; then
    echo "no *_fuzz.cpp found under src/, lib/, conf/ or tools/" >&2
    exit 1
fi
# The fuzz preset (CMakePresets.json) builds with clang 16 in build-fuzz/.
cmake --preset fuzz -S "$root" >/dev/null
ninja -C "$root/build-fuzz" -j"$(nproc)" "${fuzzers[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$root/build-fuzz/crashes"
failed=0
for f in "${fuzzers[@]}"; do
    mkdir -p "$scratch/$f"
    corpora=("$scratch/$f")
    seeds=$(find "$root/src" "$root/lib" "$root/conf" "$root/tools" -type d \
        -path "*/testdata/fuzz/$f" | head -n 1)
    if [ -n "$seeds" ]; then
        corpora+=("$seeds")
    fi
    echo "== $f: corpus and ${seconds}s of search"
    if ! "$root/build-fuzz/fuzz/$f" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$root/build-fuzz/crashes/$f-" \
        "${corpora[@]}" >"$scratch/$f.log" 2>&1; then
        tail -n 60 "$scratch/$f.log"
        failed=1
    else
        grep -E '^stat::number_of_executed_units|^Done' "$scratch/$f.log" || true
    fi
done
exit $failed
