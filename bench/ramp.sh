#!/usr/bin/env bash
# Live players from 0 to TARGET by guest log-in at 64 connections, then spins: how slow the
# slowest requests get while the registry and the heap grow, with KZ4.Server.ExpectedPlayers off
# and then set to cover the run. Also the start-up cost of the reservation: time to the open port
# and resident memory before the first request.
#
#   bash bench/ramp.sh            # TARGET=1000000, build/kz4
#
# Environment: TARGET (1000000), CONNS (64), SEGMENT (5: seconds per log-in wrk run), SPIN_SECS
# (10), BUILD (build), PORT (18091), EXPECTED (TARGET + a fifth: the setting of the second run),
# SKIP_OFF=1 or SKIP_ON=1 (only the run with the setting, or only the one without).
# The log-ins run as wrk segments of SEGMENT seconds until TARGET have been made; each line
# gives a segment's rate, p99 and slowest request, and the summary the slowest p99 and the
# slowest request of all segments. Only 127.0.0.1 is contacted; every process started is
# stopped.
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"
root=$(cd "$BENCH_DIR/.." && pwd)

TARGET=${TARGET:-1000000}
CONNS=${CONNS:-64}
SEGMENT=${SEGMENT:-5}
SPIN_SECS=${SPIN_SECS:-10}
BUILD=${BUILD:-build}
PORT=${PORT:-18091}
EXPECTED=${EXPECTED:-$((TARGET + TARGET / 5))}
binary="$root/$BUILD/kz4"
[[ -x $binary ]] || die "no $binary: build it first (cmake -S . -B $BUILD -G Ninja && ninja -C $BUILD kz4)"
command -v wrk >/dev/null || die "wrk is missing: KZ4_WITH_BENCH_TOOLS=1 bash scripts/setup.sh"

# ms MICROSECONDS: the same in milliseconds, two decimals.
ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }

out=$(mktemp -d)
server=""
cleanup() {
    stop_group "$server"
    rm -rf "$out"
}
trap cleanup EXIT

# one_run EXPECTED: a fresh server with that setting, the log-in ramp, then spins.
one_run() {
    local expected=$1 tree="$out/tree-$1" t0 t1 made=0 seg=0 r rps p99 max worst=0 worstp99=0
    mkdir -p "$tree/conf" "$tree/config/kz4" "$tree/src/KZ4"
    cp "$root/config/kz4/rtp_90.json" "$tree/config/kz4/"
    printf 'Logger:\n  Stdout: stdout\n  Level: warn\nKZ4:\n  Server:\n    Listen: 127.0.0.1:%s\n    ExpectedPlayers: %s\n' \
        "$PORT" "$expected" >"$tree/conf/server.yml"
    t0=$(date +%s%N)
    cd "$tree/src/KZ4"
    start_bg "$out/server-$expected.log" "${SERVER_PIN[@]}" "$binary"
    server=$BG_PID
    cd "$root"
    wait_port "$PORT" "$server" 120 || die "the server did not start (log: $out/server-$expected.log)"
    t1=$(date +%s%N)
    local rss
    rss=$(awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$server/status")
    echo "ExpectedPlayers $expected: port open after $(((t1 - t0) / 1000000)) ms, resident ${rss} MiB"
    while ((made < TARGET)); do
        seg=$((seg + 1))
        r=$(WRK_SCRIPT=login.lua run_wrk 1 "$CONNS" "$SEGMENT" "http://127.0.0.1:$PORT/auth/auth" "$out/login-$expected-$seg.log")
        [[ -n $r ]] || die "wrk gave no result (log: $out/login-$expected-$seg.log)"
        made=$((made + $(field requests "$r")))
        rps=$(field rps "$r")
        p99=$(field p99_us "$r")
        max=$(field max_us "$r")
        ((max > worst)) && worst=$max
        ((p99 > worstp99)) && worstp99=$p99
        printf '  log-in segment %d: %s/s, p99 %s ms, slowest %s ms, %d players so far, errors %s\n' \
            "$seg" "${rps%.*}" "$(ms "$p99")" "$(ms "$max")" "$made" "$(errors_of "$r")"
    done
    r=$(WRK_SCRIPT=spin.lua SPIN_LOGIN=/auth/auth run_wrk 1 "$CONNS" "$SPIN_SECS" "http://127.0.0.1:$PORT/kz4/slot/spin" "$out/spin-$expected.log")
    printf '  spins after the ramp: %s/s, p99 %s ms, slowest %s ms\n' "$(field rps "$r" | cut -d. -f1)" \
        "$(ms "$(field p99_us "$r")")" "$(ms "$(field max_us "$r")")"
    printf 'ExpectedPlayers %s: log-in ramp to %d players, slowest p99 %s ms, slowest request %s ms\n' \
        "$expected" "$made" "$(ms "$worstp99")" "$(ms "$worst")"
    stop_group "$server"
    server=""
}

[[ ${SKIP_OFF:-0} == 1 ]] || one_run 0
[[ ${SKIP_ON:-0} == 1 ]] || one_run "$EXPECTED"
