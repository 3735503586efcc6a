#!/usr/bin/env bash
# Static checks over the whole tree: the include layers (scripts/layers.sh), clang-format's layout
# and clang-tidy's checks (.clang-tidy), all as errors. Needs build/compile_commands.json (the test
# command's build makes it).
#
#   scripts/lint.sh              every check but clang's static analyser (the test command's run)
#   scripts/lint.sh --analyzer   with the analyser as well: about twice as long
#
# The analyser's path search doubles clang-tidy's time, and the sanitizer runs and fuzzers of the
# test command look for the same faults at run time; run it by hand before a large change lands.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tidy_args=(-checks=-clang-analyzer-*)
case "${1:-}" in
--analyzer) tidy_args=() ;;
"") ;;
*)
    echo "usage: scripts/lint.sh [--analyzer]" >&2
    exit 2
    ;;
esac

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
# Outside a git work tree the list is empty, and clang-format given no file reads standard input.
if [ "${#sources[@]}" -eq 0 ]; then
    echo "lint: git lists no sources; run it in the repository's git work tree" >&2
    exit 1
fi
echo "== layers"
bash "$root/scripts/layers.sh"
echo "== clang-format (${#sources[@]} files)"
clang-format --dry-run --Werror "${sources[@]}"

# Our own translation units (generated protobuf code is not in git), tests and benchmarks left
# out: their assertions guard optional values in ways the checks cannot follow. Boost 1.74's Asio
# needs to be told that clang has coroutines.
mapfile -t units < <(git ls-files '*.cpp' | grep -vE '_(test|bench|fuzz)\.cpp$')
echo "== clang-tidy (${#units[@]} files)"
# libbacktrace's header sits among GCC's own headers; clang gets a folder with just that one.
extra=$(mktemp -d)
trap 'rm -rf "$extra"' EXIT
cp "$(gcc -print-file-name=include/backtrace.h)" "$extra/"
# librdkafka's message macros are GNU statement expressions, which clang calls an extension.
run-clang-tidy-16 -p "$root/build" -j "$(nproc)" -quiet "${tidy_args[@]}" \
    -extra-arg=-DBOOST_ASIO_HAS_CO_AWAIT \
    -extra-arg=-Wno-gnu-statement-expression-from-macro-expansion \
    -extra-arg=-isystem"$extra" "${units[@]/#/$root/}" >"$root/build/clang-tidy.log" 2>&1 ||
    {
        grep -E ': (error|warning):' "$root/build/clang-tidy.log" | sort -u
        echo "clang-tidy found problems (whole output in build/clang-tidy.log)"
        exit 1
    }
echo "clang-tidy: no findings"
