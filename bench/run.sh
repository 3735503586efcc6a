#!/usr/bin/env bash
# run.sh: every performance figure of the server in one run, on this machine.
#
#   KZ4_WITH_BENCH_TOOLS=1 bash scripts/setup.sh    # once: wrk and nginx
#   bash bench/run.sh
#
# Builds build-bench (Release, micro-benchmarks on) and reports, in this order:
#   1. the spin engine: SpinLogicRealAxis with its JSON, spins a second on one core, with the
#      C library's allocator and with mimalloc (the allocator the server runs on);
#   2. kz4-math's Monte Carlo on two threads, spins a second;
#   3. server memory: RSS growth of the server over a burst of guest log-ins, bytes per live record;
#   4. a guest log-in burst at 64 connections with the Kafka log output on, to a one-broker mock
#      cluster (kafka_mock.cpp, built here with the system's librdkafka);
#   5. guest log-in against nginx's fixed reply, alternating runs (compare.sh, login.lua), after
#      a probe of how fast the machine gives a process new memory (fresh_memory.cpp);
#   6. the spin route against nginx's fixed reply, alternating runs (compare.sh, spin.lua).
# A summary follows; its last line is the spin route's median ratio server/nginx.
#
# Environment: PAIRS (7) alternating pairs per route, SECS (10) seconds per measured run,
# CONNS (64) connections, MC_SPINS (20000000) Monte Carlo spins, BURST_SECS (10) seconds of each
# log-in burst, PORT (18090) the server's port, BUILD (build-bench) the build folder, and from
# lib.sh QUIET_PCT, QUIET_WAIT, RETRIES (how long to wait for a quiet machine). Logs go to a new
# temporary folder, named at the end. Only 127.0.0.1 is contacted; every process started is
# stopped.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
source "$BENCH_DIR/lib.sh"

PAIRS=${PAIRS:-7} SECS=${SECS:-10} CONNS=${CONNS:-64} MC_SPINS=${MC_SPINS:-20000000}
BURST_SECS=${BURST_SECS:-10} PORT=${PORT:-18090} BUILD=${BUILD:-$ROOT/build-bench} EXPECTED_PLAYERS=${EXPECTED_PLAYERS:-3000000}
OUT=$(mktemp -d -t kz4-bench-XXXXXX)

echo "== build ($BUILD)"
# The release preset (CMakePresets.json); -B keeps a BUILD other than its build-bench.
cmake --preset release -S "$ROOT" -B "$BUILD" >"$OUT/cmake.log"
ninja -C "$BUILD" -j2 kz4 kz4-math kz4_method_handle_bench >"$OUT/build.log" ||
    { tail -30 "$OUT/build.log" >&2; die "build failed"; }
echo "start: $(date -u +%FT%TZ)  loadavg: $(cat /proc/loadavg)"

# make_tree DIR [BROKER]: a run tree for the server (working folder DIR/src/KZ4, configuration
# DIR/conf/server.yml, reel set DIR/config/kz4/rtp_90.json). With BROKER (host:port) the Kafka log
# output is on.
make_tree() {
    local dir=$1 broker=${2:-} expected=${3:-0} kafka=false
    [[ -n $broker ]] && kafka=true
    mkdir -p "$dir/src/KZ4" "$dir/conf" "$dir/config/kz4"
    cp "$ROOT/config/kz4/rtp_90.json" "$dir/config/kz4/"
    cat >"$dir/conf/server.yml" <<EOF
Logger:
  Stdout: stdout
  Level: info
  LogKafkaConfig:
    Enable: $kafka
    Topic: kz4-log
    Partition: 0
    Addrs: ${broker:-127.0.0.1:9092}
    Level: info
KZ4:
  Server:
    Listen: 127.0.0.1:$PORT
    Name: kz4-bench
    ExpectedPlayers: $expected
EOF
}
make_tree "$OUT/tree"
# The log-in comparison's server makes room for every player a run can log in, as an operator
# would before a load test (KZ4.Server.ExpectedPlayers): its log-ins then wait for no new memory.
make_tree "$OUT/tree-login" "" "$EXPECTED_PLAYERS"
server_cmd() { echo "cd '$1/src/KZ4' && exec '$BUILD/kz4'"; }

rss_kib() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }

# The server's process: start_bg runs sh, which execs the server in the same process.
SERVER_PID= BROKER_PID=
cleanup() {
    [[ -n $SERVER_PID ]] && stop_group "$SERVER_PID" 10
    SERVER_PID=
}
stop_broker() {
    [[ -n $BROKER_PID ]] && stop_group "$BROKER_PID" 10
    BROKER_PID=
}
trap 'cleanup; stop_broker' EXIT
trap 'exit 130' INT TERM
start_server() {   # TREE LOG
    port_open "$PORT" && die "127.0.0.1:$PORT is already in use"
    start_bg "$2" sh -c "$(server_cmd "$1")"
    SERVER_PID=$BG_PID
    wait_port "$PORT" "$SERVER_PID" 30 || { tail -20 "$2" >&2; die "the server did not start (log: $2)"; }
}

echo
echo "== 1. spin engine: SpinLogicRealAxis with JSON, one core"
engine_rate() {   # [LD_PRELOAD value]: median spins/s over 5 repetitions
    env ${1:+LD_PRELOAD=$1} "$BUILD/src/KZ4/method/handle/kz4_method_handle_bench" \
        --benchmark_filter='^BM_SpinLogicRealAxis$' --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null |
        awk -F': ' '/"name": "BM_SpinLogicRealAxis_median"/ { m = 1 }
                    m && !done && /"items_per_second"/ { gsub(/[, ]/, "", $2); printf "%.0f", $2; done = 1 }'
}
ENGINE_GLIBC=$(engine_rate)
echo "C library allocator: $ENGINE_GLIBC spins/s"
# awk reads all of its input: leaving early would fail the pipeline with SIGPIPE.
MIMALLOC=$(ldconfig -p | awk '!found && /libmimalloc\.so\.2 / { print $NF; found = 1 }')
ENGINE_MI=
if [[ -n $MIMALLOC ]]; then
    ENGINE_MI=$(engine_rate "$MIMALLOC")
    echo "mimalloc (the server's allocator): $ENGINE_MI spins/s"
fi

echo
echo "== 2. kz4-math Monte Carlo, two threads, $MC_SPINS spins"
"$BUILD/kz4-math" "$ROOT/config/kz4/rtp_90.json" --mc "$MC_SPINS" --threads 2 >"$OUT/math-mc.txt"
# kz4-math times its Monte Carlo part alone: "Monte Carlo: N paid spins, ..., 9.9 s (2.02e+06 spins/s)"
MC_LINE=$(grep '^Monte Carlo:' "$OUT/math-mc.txt") || die "no Monte Carlo line in $OUT/math-mc.txt"
MC_RATE=$(sed -E 's/.*\(([0-9.e+]+) spins\/s\).*/\1/' <<<"$MC_LINE" | awk '{ printf "%.0f", $1 }')
echo "$MC_RATE spins/s ($MC_LINE)"

echo
echo "== 3. server memory over a burst of guest log-ins ($BURST_SECS s, $CONNS connections)"
start_server "$OUT/tree" "$OUT/server-memory.log"
WRK_SCRIPT=login.lua run_wrk 1 "$CONNS" 2 "http://127.0.0.1:$PORT/auth/auth" "$OUT/memory-warmup.wrk.log" >/dev/null
sleep 1
rss0=$(rss_kib "$SERVER_PID")
MEM_RESULT=$(WRK_SCRIPT=login.lua run_wrk 1 "$CONNS" "$BURST_SECS" "http://127.0.0.1:$PORT/auth/auth" "$OUT/memory.wrk.log" "$SERVER_PID")
sleep 1
rss1=$(rss_kib "$SERVER_PID")
cleanup
[[ -n $MEM_RESULT ]] || die "the log-in burst gave no result ($OUT/memory.wrk.log)"
logins=$(field requests "$MEM_RESULT")
MEM_PER=$(awk -v a="$rss0" -v b="$rss1" -v n="$logins" 'BEGIN { printf "%.0f", (b - a) * 1024 / n }')
echo "RSS $rss0 KiB -> $rss1 KiB over $logins log-ins (errors $(errors_of "$MEM_RESULT")): $MEM_PER bytes per record"

echo
echo "== 4. guest log-in burst with the Kafka log output on, mock broker ($BURST_SECS s, $CONNS connections)"
g++ -std=c++20 -O2 -o "$OUT/kafka_mock" "$BENCH_DIR/kafka_mock.cpp" -lrdkafka
start_bg "$OUT/kafka_mock.log" "$OUT/kafka_mock" kz4-log
BROKER_PID=$BG_PID
for ((i = 0; i < 50; i++)); do
    [[ -s $OUT/kafka_mock.log ]] && break
    sleep 0.1
done
BROKER=$(head -1 "$OUT/kafka_mock.log")
[[ $BROKER == *:* ]] || die "the mock broker did not start ($OUT/kafka_mock.log)"
make_tree "$OUT/tree-kafka" "$BROKER"
start_server "$OUT/tree-kafka" "$OUT/server-kafka.log"
KAFKA_RESULT=$(WRK_SCRIPT=login.lua run_wrk 1 "$CONNS" "$BURST_SECS" "http://127.0.0.1:$PORT/auth/auth" "$OUT/kafka.wrk.log" "$SERVER_PID")
cleanup
stop_broker
if [[ -n $KAFKA_RESULT ]]; then
    KAFKA_LINE="$(field requests "$KAFKA_RESULT") log-ins, $(field rps "$KAFKA_RESULT") req/s, p99 $(field p99_us "$KAFKA_RESULT") us, errors $(errors_of "$KAFKA_RESULT")"
else
    KAFKA_LINE="did not complete (no wrk result, $OUT/kafka.wrk.log)"
fi
echo "$KAFKA_LINE"

echo
echo "== 5. guest log-in against nginx, $PAIRS alternating pairs"
# Each log-in adds a record, so the server's rate here depends on how fast the machine hands it
# new memory, which nginx's fixed reply never asks for; probe that on the server's CPU first.
g++ -std=c++20 -O2 -o "$OUT/fresh_memory" "$BENCH_DIR/fresh_memory.cpp"
probes=()
for ((i = 0; i < 3; i++)); do
    sleep 5   # long enough for memory freed just before (a server, the last probe) to go back
    line=$("${SERVER_PIN[@]}" "$OUT/fresh_memory" 256)
    probes+=("$(sed -E 's/.*first_touch_gbps=([0-9.]+).*/\1/' <<<"$line")")
done
FRESH_GBPS=$(printf '%s\n' "${probes[@]}" | median)
echo "fresh memory at first touch, 2 MiB pages: $FRESH_GBPS GB/s (median of ${probes[*]})"
bash "$BENCH_DIR/compare.sh" -n "$PAIRS" -d "$SECS" -c "$CONNS" -S login.lua -p /auth/auth \
    -o "$OUT/compare-login" "$PORT" sh -c "$(server_cmd "$OUT/tree-login")" |
    tee "$OUT/compare-login.txt" || true

echo
echo "== 6. spin route against nginx, $PAIRS alternating pairs"
bash "$BENCH_DIR/compare.sh" -n "$PAIRS" -d "$SECS" -c "$CONNS" -S spin.lua -l /auth/auth \
    -p /kz4/slot/spin -o "$OUT/compare-spin" "$PORT" sh -c "$(server_cmd "$OUT/tree")" |
    tee "$OUT/compare-spin.txt" || true

ratio_of() { awk '/^median ratio/ { print $NF }' "$1"; }
server_p99_ms() {   # median of the server runs' p99 in a compare folder
    awk -F'\t' 'NR > 1 { print $7 / 1000 }' "$1/pairs.tsv" | median
}
echo
echo "== summary (logs: $OUT)"
echo "end: $(date -u +%FT%TZ)  loadavg: $(cat /proc/loadavg)"
echo "spin engine with JSON, one core: $ENGINE_GLIBC spins/s (C library malloc), ${ENGINE_MI:-n/a} spins/s (mimalloc)"
echo "kz4-math Monte Carlo, two threads: $MC_RATE spins/s"
echo "server RSS per live record: $MEM_PER bytes"
echo "log-in burst with Kafka output on: $KAFKA_LINE"
echo "fresh memory at first touch before the log-in runs: $FRESH_GBPS GB/s"
echo "guest log-in: median ratio server/nginx $(ratio_of "$OUT/compare-login.txt"), server p99 median $(server_p99_ms "$OUT/compare-login") ms"
echo "spin route: server p99 median $(server_p99_ms "$OUT/compare-spin") ms"
echo "spin route: median ratio server/nginx req/s over $PAIRS pairs: $(ratio_of "$OUT/compare-spin.txt")"
