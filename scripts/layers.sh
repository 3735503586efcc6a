#!/usr/bin/env bash
# Checks that every include of our own code points down the layers written in docs/design.md:
# a file may include its own package and packages of a lower layer, nothing level with it or above.
# Tests, benchmarks, fuzzers and testing helpers may reach up (a test of the analysis plays spins
# through the engine); the programs under tools/ and tests/ sit above everything.
#
#   scripts/layers.sh          check the files git lists
#   scripts/layers.sh --graph  print the folder-level include graph (from -> to, with counts)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The layers, lowest first; the packages of one line are level with one another.
layers=(
    "pb"
    "lib/qel-server-core/core/core_conf"
    "lib/qel-server-core/core/flog"
    "lib/utils"
    "lib/buildinfo"
    "lib/game/dbo lib/game/store lib/slots/random"
    "lib/game/logic"
    "conf"
    "src/KZ4/method/config"
    "src/KZ4/config"
    "src/KZ4/json src/KZ4/metrics"
    "src/KZ4/analysis"
    "src/KZ4/method/handle"
    "src/KZ4/method src/Auth/method"
    "src/KZ4/controller src/Auth/controller src/KZ4/dev src/KZ4/console"
    "src/KZ4/route"
    "src/KZ4"
    "tools/math tools/bot tests/e2e bench"
)

# The package of a path: the longest listed folder that holds it.
package_of() {
    local path=$1 best="" p
    for line in "${layers[@]}"; do
        for p in $line; do
            if [[ $path == "$p"/* && ${#p} -gt ${#best} ]]; then
                best=$p
            fi
        done
    done
    echo "$best"
}

rank_of() {
    local pkg=$1 i p
    for i in "${!layers[@]}"; do
        for p in ${layers[$i]}; do
            if [[ $p == "$pkg" ]]; then
                echo "$i"
                return
            fi
        done
    done
    echo -1
}

mode=${1:-check}
mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -E '^(src|lib|conf|tools|tests|bench)/')
if [ "${#files[@]}" -eq 0 ]; then
    echo "layers: git lists no sources; run it in the repository's git work tree" >&2
    exit 1
fi

declare -A pkgCache rankCache edges
bad=0
for f in "${files[@]}"; do
    from=${pkgCache[$f]:-}
    if [ -z "$from" ]; then
        from=$(package_of "$f")
        pkgCache[$f]=$from
    fi
    if [ -z "$from" ]; then
        echo "layers: $f is in no package of the layer list (scripts/layers.sh)" >&2
        bad=1
        continue
    fi
    exempt=0
    if [[ $f =~ _(test|bench|fuzz)\.cpp$ || $f =~ _(testing|fuzzing)\.h$ ]]; then
        exempt=1
    fi
    while IFS= read -r inc; do
        to=${pkgCache[$inc]:-}
        if [ -z "$to" ]; then
            to=$(package_of "$inc")
            pkgCache[$inc]=$to
        fi
        [ -z "$to" ] && continue
        if [ "$mode" = --graph ]; then
            [ "$to" != "$from" ] && edges["$from -> $to"]=$((${edges["$from -> $to"]:-0} + 1))
            continue
        fi
        [ "$to" = "$from" ] && continue
        [ "$exempt" = 1 ] && continue
        rf=${rankCache[$from]:-}
        [ -z "$rf" ] && rf=$(rank_of "$from") && rankCache[$from]=$rf
        rt=${rankCache[$to]:-}
        [ -z "$rt" ] && rt=$(rank_of "$to") && rankCache[$to]=$rt
        if [ "$rt" -ge "$rf" ]; then
            echo "$f includes $inc: $from may include only layers below it, and $to is not" >&2
            bad=1
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
done

if [ "$mode" = --graph ]; then
    for e in "${!edges[@]}"; do
        echo "$e (${edges[$e]})"
    done | sort
    exit 0
fi
if [ "$bad" != 0 ]; then
    echo "layers: includes against the layer order of docs/design.md" >&2
    exit 1
fi
echo "layers: every include points down"
