#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; compiles each header alone;
# checks the layout and runs clang-tidy; then builds again with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test once more (but the two that drive a browser),
# with ThreadSanitizer for the concurrent parts, and runs each fuzzer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
jobs=$(nproc)
# A test that needs an outside tool (promtool, chromium) skips when it is missing on a developer's
# machine; here a missing tool fails the run, so a green run has run every test.
export KZ4_REQUIRE_TOOLS=1

# stage TEXT: a stage's heading, with the seconds the run has taken so far, so a slow run shows
# where its time went.
stage() {
    echo "== $* (at ${SECONDS} s)"
}

# build_and_test PRESET DIR: configures with the preset (CMakePresets.json), whose build folder is
# DIR, builds everything and runs ctest there.
build_and_test() {
    local preset=$1 dir=$2
    cmake --preset "$preset" -S "$root" >/dev/null
    ninja -C "$root/$dir" -j"$jobs"
    # A filter that matches nothing (a renamed test) fails instead of passing with no tests.
    (cd "$root/$dir" && ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 300 \
        ${CTEST_ARGS:-})
}

stage "build and test"
build_and_test default build

# Each of our headers compiled alone, so none leans on an include its users happen to make first
# (about a minute on two cores once the build above is done).
stage "headers alone"
ninja -C "$root/build" -j"$jobs" check_headers

stage "static checks"
bash "$root/scripts/lint.sh"

if [ "${KZ4_SKIP_SANITIZERS:-0}" != 1 ]; then
    stage "AddressSanitizer + UndefinedBehaviorSanitizer"
    # The two tests that drive chromium are left out here: the browser's own work is most of
    # their time, and the server and report code they reach runs under the sanitizers in the
    # other tests. So are the two that run kz4-math over every shipped reel set (the designer's
    # rebuild and the PAR sheets' totals), and the one that works out every shipped set's figures
    # in every walk order: minutes under the sanitizers for figures the run above has checked,
    # while the analysis code they reach runs here in the math and analysis tests.
    ASAN_OPTIONS=detect_leaks=1 \
        CTEST_ARGS="-E ^(ConsoleBrowser|HtmlReport.ChromiumDrawsEveryChart|DesignReels|ParSheet.TotalsAreTheNumbersOfTheJson|ShippedReels.EveryChoiceReturnsTheTargetInEveryWalkOrder)$" \
        build_and_test asan build-asan
fi

if [ "${KZ4_SKIP_SANITIZERS:-0}" != 1 ]; then
    # The concurrent parts once more under ThreadSanitizer: the registry and its locks, the
    # random streams, the spin booking, the server with many connections of one player (its
    # records raced by choices, purchases and resets, on one server and on two sharing a store),
    # and the metrics recorded by several I/O threads while the admin listener scrapes them. The
    # console and the tools are left out of this build: none of these tests reaches them.
    stage "ThreadSanitizer (concurrency tests)"
    cmake --preset tsan -S "$root" >/dev/null
    ninja -C "$root/build-tsan" -j"$jobs" kz4 game_logic_test slots_random_test kz4_method_test \
        auth_method_test kz4_game_e2e_test kz4_metrics_e2e_test
    (cd "$root/build-tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure \
        --no-tests=error -j"$jobs" --timeout 300 \
        -R 'SlotRegistry|SlotExpiry|SlotLimit|SlotReplace|SaveWithRetry|Streams|AuthConcurrency|Spin\.|GameE2E|GameRace|ShippedE2E|MetricsConcurrency')
fi

if [ "${KZ4_SKIP_FUZZ:-0}" != 1 ]; then
    # Each fuzzer replays its seed corpus, then searches for a short while.
    stage "fuzzers"
    bash "$root/scripts/fuzz.sh" "${KZ4_FUZZ_SECONDS:-10}"
fi
stage "done"
