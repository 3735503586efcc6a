#!/usr/bin/env bash
# store.sh: what the shared player store (KZ4.Store.Redis) costs, in one command.
#
#   KZ4_WITH_BENCH_TOOLS=1 bash scripts/setup.sh    # once: wrk, nginx, redis-server
#   cmake --preset release -B build-bench && cmake --build build-bench -j2 --target kz4 kz4-bot
#   bash bench/store.sh
#
# Starts a redis-server of its own on a free loopback port (no snapshots, no append-only file,
# its folder a temporary one) and reports:
#   1. store commands per request: INFO commandstats before and after a short wrk run on one
#      route at a time (log-in, spin, getInfo, heart), divided by the requests the server counted
#      for that route (its /metrics); then the same over a kz4-bot run (PLAYERS x ROUNDS, every
#      route the game uses), divided by the bot's own request counts. A store command is one
#      round trip: EVALSHA, EVAL, INCR, EXISTS, DEL, PING (the commands a script runs inside the
#      store are not round trips and are not counted). Goals: spin and log-in <= 2, getInfo and
#      heart <= 1.
#   2. the spin route with the store on against the same server with it off, alternating runs
#      as compare.sh does (warm-up, quiet machine, the server pinned to the last CPU and wrk to
#      the others); redis-server runs pinned beside the server, so the store's own work is paid
#      on the same core (REDIS_CPUS chooses others). Prints each pair's ratio on/off and the
#      median (goal >= 0.5).
#   3. redis-server CPU per spin: INFO cpu (used_cpu_user + used_cpu_sys) over the measured
#      store-on runs divided by the spins served, and the server's own CPU per spin in the on and
#      the off runs; server over redis is how many servers' spins one Redis core keeps up with.
#
# Environment: PAIRS (5) alternating pairs, SECS (10) seconds per measured run, WARMUP (3),
# CONNS (64) wrk connections, USERS (64) players per wrk thread in the spin comparison, ISO_SECS
# (3) seconds of each one-route counting run at ISO_CONNS (8) connections, PLAYERS (8) and ROUNDS
# (300) of the bot run, REDIS_CPUS (the server's CPU) where redis-server runs, BUILD (build-bench) the build folder, PORT, ADMIN_PORT, REDIS_PORT (free
# loopback ports by default), and from lib.sh PIN, QUIET_PCT, QUIET_WAIT, RETRIES. Logs go to a
# new temporary folder, named at the end. Only 127.0.0.1 is contacted; every process started is
# stopped. Exit status: 0; 3 if a goal was missed or a run had errors; 1 on a failure.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
source "$BENCH_DIR/lib.sh"

PAIRS=${PAIRS:-5} SECS=${SECS:-10} WARMUP=${WARMUP:-3} CONNS=${CONNS:-64} USERS=${USERS:-64}
ISO_SECS=${ISO_SECS:-3} ISO_CONNS=${ISO_CONNS:-8} PLAYERS=${PLAYERS:-8} ROUNDS=${ROUNDS:-300}
BUILD=${BUILD:-$ROOT/build-bench}
for v in PAIRS SECS WARMUP CONNS USERS ISO_SECS ISO_CONNS PLAYERS ROUNDS; do
    [[ ${!v} =~ ^[0-9]+$ ]] || die "$v must be a whole number, got '${!v}'"
done
for tool in redis-server redis-cli python3 taskset; do
    command -v "$tool" >/dev/null || die "$tool not found (bash scripts/setup.sh)"
done
[[ -x $BUILD/kz4 && -x $BUILD/kz4-bot ]] ||
    die "$BUILD/kz4 and kz4-bot are needed: cmake --preset release -B build-bench && cmake --build build-bench -j2 --target kz4 kz4-bot"

# free_port: a loopback port nothing listens on.
free_port() {
    local p i
    for ((i = 0; i < 100; i++)); do
        p=$((20000 + RANDOM % 30000))
        port_open "$p" || { echo "$p"; return 0; }
    done
    die "no free port found"
}
PORT=${PORT:-$(free_port)}
ADMIN_PORT=${ADMIN_PORT:-$(free_port)}
REDIS_PORT=${REDIS_PORT:-$(free_port)}
[[ $PORT != "$ADMIN_PORT" && $PORT != "$REDIS_PORT" && $ADMIN_PORT != "$REDIS_PORT" ]] ||
    die "PORT, ADMIN_PORT and REDIS_PORT must differ"
OUT=$(mktemp -d -t kz4-store-XXXXXX)

SERVER_PID= REDIS_PID=
stop_server() {
    [[ -n $SERVER_PID ]] && stop_group "$SERVER_PID" 10
    SERVER_PID=
}
stop_redis() {
    [[ -n $REDIS_PID ]] && stop_group "$REDIS_PID" 10
    REDIS_PID=
}
trap 'stop_server; stop_redis' EXIT
trap 'exit 130' INT TERM

# make_tree DIR STORE: a run tree (working folder DIR/src/KZ4, DIR/conf/server.yml, the reel set in
# DIR/config/kz4/), with the admin listener on; STORE 1 puts the players in the redis-server.
make_tree() {
    local dir=$1 store=$2
    mkdir -p "$dir/src/KZ4" "$dir/conf" "$dir/config/kz4"
    cp "$ROOT/config/kz4/rtp_90.json" "$dir/config/kz4/"
    cat >"$dir/conf/server.yml" <<EOF
Logger:
  Stdout: stdout
  Level: info
  LogKafkaConfig:
    Enable: false
    Topic: kz4-log
    Partition: 0
    Addrs: 127.0.0.1:9092
    Level: info
KZ4:
  Server:
    Listen: 127.0.0.1:$PORT
    Name: kz4-bench
  Admin:
    Listen: 127.0.0.1:$ADMIN_PORT
EOF
    if [[ $store == 1 ]]; then
        printf '  Store:\n    Redis: 127.0.0.1:%s\n' "$REDIS_PORT" >>"$dir/conf/server.yml"
    fi
}
make_tree "$OUT/tree-on" 1
make_tree "$OUT/tree-off" 0

rcli() { timeout 5 redis-cli -h 127.0.0.1 -p "$REDIS_PORT" "$@"; }

start_server() {   # TREE LOG
    port_open "$PORT" && die "127.0.0.1:$PORT is already in use"
    start_bg "$2" "${SERVER_PIN[@]}" sh -c "cd '$1/src/KZ4' && exec '$BUILD/kz4'"
    SERVER_PID=$BG_PID
    wait_port "$PORT" "$SERVER_PID" 30 || { tail -20 "$2" >&2; die "the server did not start (log: $2)"; }
}

# calls: "evalsha eval incr exists del ping" call counts, from INFO commandstats.
calls() {
    rcli INFO commandstats | tr -d '\r' | awk -F'[:,=]' '
        { c[$1] = $3 }
        END { printf "%d %d %d %d %d %d\n", c["cmdstat_evalsha"], c["cmdstat_eval"], c["cmdstat_incr"],
              c["cmdstat_exists"], c["cmdstat_del"], c["cmdstat_ping"] }'
}
# calls_delta BEFORE AFTER: "total evalsha eval incr exists del ping" differences.
calls_delta() {
    awk -v a="$1" -v b="$2" 'BEGIN { n = split(a, x, " "); split(b, y, " "); t = 0; s = ""
        for (i = 1; i <= n; i++) { d = y[i] - x[i]; t += d; s = s " " d } print t s }'
}
# requests ROUTE: requests the server answered on ROUTE so far (every outcome), from /metrics.
requests() {
    python3 - "$ADMIN_PORT" "$1" <<'EOF'
import re, sys, urllib.request
body = urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/metrics", timeout=5).read().decode()
total = 0.0
for line in body.splitlines():
    m = re.match(r'kz4_requests_total\{(.*)\} (\S+)$', line)
    if m and f'route="{sys.argv[2]}"' in m.group(1):
        total += float(m.group(2))
print(int(total))
EOF
}
# redis_cpu_us: redis-server's CPU time so far, microseconds.
redis_cpu_us() {
    rcli INFO cpu | tr -d '\r' | awk -F: '$1 == "used_cpu_sys" || $1 == "used_cpu_user" { s += $2 }
        END { printf "%.0f", s * 1e6 }'
}
ratio() { awk -v a="$1" -v b="$2" -v p="${3:-3}" 'BEGIN { if (b > 0) printf "%.*f", p, a / b; else print "n/a" }'; }

echo "date: $(date -u +%FT%TZ)  loadavg: $(cat /proc/loadavg)  cpus: $(nproc)"
echo "$(redis-server --version | cut -d' ' -f1-3) on 127.0.0.1:$REDIS_PORT; server 127.0.0.1:$PORT, admin :$ADMIN_PORT; build $BUILD"
if ((${#SERVER_PIN[@]} > 0)); then
    echo "pinned: the server on CPU $SERVER_CPUS, redis-server on CPU ${REDIS_CPUS:-$SERVER_CPUS}, wrk and kz4-bot on CPU $WRK_CPUS"
else
    echo "not pinned"
fi

mkdir -p "$OUT/redis"
REDIS_PIN=("${SERVER_PIN[@]}")
[[ -n ${REDIS_CPUS:-} ]] && REDIS_PIN=(taskset -c "$REDIS_CPUS")
start_bg "$OUT/redis.log" "${REDIS_PIN[@]}" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 \
    --save "" --appendonly no --dir "$OUT/redis"
REDIS_PID=$BG_PID
for ((i = 0; i < 100; i++)); do
    [[ $(rcli PING 2>/dev/null) == PONG ]] && break
    kill -0 "$REDIS_PID" 2>/dev/null || { cat "$OUT/redis.log" >&2; die "redis-server did not start"; }
    sleep 0.1
done
[[ $(rcli PING 2>/dev/null) == PONG ]] || die "redis-server does not answer (log: $OUT/redis.log)"

goal_missed=0 any_errors=0
# check VALUE OP LIMIT: sets the next entry of VERDICT to "ok" or "MISSED" and remembers a miss.
VERDICT=()
check() {
    if awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN { exit !(v != "" && (op == "<=" ? v <= l : v >= l)) }'; then
        VERDICT+=(ok)
    else
        goal_missed=1
        VERDICT+=(MISSED)
    fi
}

echo
echo "== 1. store commands per request"
start_server "$OUT/tree-on" "$OUT/server-count.log"
declare -A PER
# count_route ROUTE_PATH SCRIPT LOGIN: one short wrk run on one route; sets PER[ROUTE_PATH].
count_route() {
    local path=$1 script=$2 login=$3 c0 c1 a0 a1 n0 n1 d auth r
    c0=$(calls) a0=$(requests /auth/auth) n0=$(requests "$path")
    r=$(WRK_SCRIPT=$script SPIN_LOGIN=$login SPIN_USERS=$ISO_CONNS \
        run_wrk 1 "$ISO_CONNS" "$ISO_SECS" "http://127.0.0.1:$PORT$path" "$OUT/count${path//\//-}.wrk.log")
    [[ -n $r ]] || die "wrk gave no result on $path ($OUT/count${path//\//-}.wrk.log)"
    [[ $(errors_of "$r") == 0 ]] || { any_errors=1; echo "warning: errors on $path: $r" >&2; }
    sleep 0.5   # requests wrk gave up on at its end are finished and counted by now
    c1=$(calls) a1=$(requests /auth/auth) n1=$(requests "$path")
    d=$(calls_delta "$c0" "$c1")
    auth=$((a1 - a0))
    if [[ $path == /auth/auth ]]; then
        PER[$path]=$(ratio "${d%% *}" $((n1 - n0)) 4)
        printf '%-22s %7d requests, %8s store commands (evalsha eval incr exists del ping:%s): %s a request\n' \
            "$path" $((n1 - n0)) "${d%% *}" "${d#* }" "${PER[$path]}"
    else
        # the run's own log-ins (wrk's init, ISO_CONNS of them) are taken out at the log-in's cost
        PER[$path]=$(awk -v t="${d%% *}" -v a="$auth" -v l="${PER[/auth/auth]}" -v n=$((n1 - n0)) \
            'BEGIN { printf "%.4f", (t - a * l) / n }')
        printf '%-22s %7d requests, %8s store commands (evalsha eval incr exists del ping:%s; %d log-ins): %s a request\n' \
            "$path" $((n1 - n0)) "${d%% *}" "${d#* }" "$auth" "${PER[$path]}"
    fi
}
count_route /auth/auth login.lua ""
count_route /kz4/slot/spin spin.lua /auth/auth
count_route /kz4/slot/getInfo spin.lua /auth/auth
count_route /kz4/slot/heart spin.lua /auth/auth

# The bot: every route the game uses, at the mix a player sends.
c0=$(calls)
timeout -k 5 180 "${WRK_PIN[@]}" "$BUILD/kz4-bot" --url "http://127.0.0.1:$PORT" \
    --players "$PLAYERS" --rounds "$ROUNDS" --json >"$OUT/bot.json" 2>"$OUT/bot.err" ||
    { any_errors=1; echo "warning: kz4-bot ended with status $? (see $OUT/bot.err)" >&2; }
sleep 0.5
c1=$(calls)
stop_server
d=$(calls_delta "$c0" "$c1")
BOT=$(python3 - "$OUT/bot.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
lat = r.get("latency", {})
counts = {k: v.get("count", 0) for k, v in lat.items() if v.get("count", 0)}
errors = sum(r.get("errors", {}).values()) if isinstance(r.get("errors"), dict) else r.get("errors", 0)
print(sum(counts.values()), errors, " ".join(f"{k}={v}" for k, v in counts.items()))
EOF
) || die "cannot read the bot's report ($OUT/bot.json)"
read -r bot_requests bot_errors bot_routes <<<"$BOT"
((bot_errors == 0)) || { any_errors=1; echo "warning: the bot counted $bot_errors errors ($OUT/bot.json)" >&2; }
# What the one-route figures predict for the bot's mix; the other routes (getFreeInfo, buyFree,
# playerSelect) are a fetch and at most a save each: counted here at the rest of the total.
predicted=$(for kv in $bot_routes; do
    case ${kv%%=*} in
        auth) echo "${kv#*=} ${PER[/auth/auth]}" ;;
        spin) echo "${kv#*=} ${PER[/kz4/slot/spin]}" ;;
        getInfo) echo "${kv#*=} ${PER[/kz4/slot/getInfo]}" ;;
        heart) echo "${kv#*=} ${PER[/kz4/slot/heart]}" ;;
        *) echo "${kv#*=} 0" ;;
    esac
done | awk '{ s += $1 * $2 } END { printf "%.0f", s }')
others=$(awk -v t="${d%% *}" -v p="$predicted" 'BEGIN { printf "%.0f", t - p }')
other_requests=$(for kv in $bot_routes; do
    case ${kv%%=*} in auth | spin | getInfo | heart) ;; *) echo "${kv#*=}" ;; esac
done | awk '{ s += $1 } END { print s + 0 }')
echo "kz4-bot $PLAYERS players x $ROUNDS rounds: $bot_requests requests ($bot_routes), errors $bot_errors"
echo "  $((${d%% *})) store commands (evalsha eval incr exists del ping:${d#* }): $(ratio "${d%% *}" "$bot_requests") a request"
echo "  the one-route figures account for $predicted; the rest, $others, over $other_requests getFreeInfo/buyFree/playerSelect requests: $(ratio "$others" "$other_requests") each"

echo
echo "== 2. spin route, store on / store off, $PAIRS pairs of ${SECS}s at $CONNS connections, $USERS players"
server_tree() { [[ $1 == on ]] && echo "$OUT/tree-on" || echo "$OUT/tree-off"; }
ticks_hz=$(getconf CLK_TCK)
cpu_redis=0 cpu_server_ticks=0 spins_on=0 on_calls=0 cpu_off_ticks=0 spins_off=0
# measure KIND RUN: start the KIND (on|off) server, warm up, measure, stop; sets RESULT.
measure() {
    local kind=$1 i=$2 url log try rc0 rc1 g0 g1 c0 c1
    log="$OUT/$kind-$i.wrk.log"
    start_server "$(server_tree "$kind")" "$OUT/server-$kind-$i.log"
    url="http://127.0.0.1:$PORT/kz4/slot/spin"
    if ((WARMUP > 0)); then
        SPIN_LOGIN=/auth/auth SPIN_USERS=$USERS run_wrk 1 "$CONNS" "$WARMUP" "$url" "$OUT/$kind-$i-warmup.wrk.log" >/dev/null
    fi
    for ((try = 1; ; try++)); do
        wait_quiet || true
        rc0=$(redis_cpu_us) g0=$(group_ticks "$SERVER_PID") c0=$(calls)
        RESULT=$(SPIN_LOGIN=/auth/auth SPIN_USERS=$USERS run_wrk 1 "$CONNS" "$SECS" "$url" "$log" "$SERVER_PID")
        rc1=$(redis_cpu_us) g1=$(group_ticks "$SERVER_PID") c1=$(calls)
        [[ -n $RESULT ]] || break
        (($(field other_cpu "$RESULT") <= QUIET_PCT || try > RETRIES)) && break
        echo "  ($kind run $i: other work used $(field other_cpu "$RESULT")% of a core; again)" >&2
        mv "$log" "$log.disturbed-$try"
    done
    stop_server
    if [[ -z $RESULT ]]; then
        tail -20 "$log" >&2
        die "wrk gave no result for the $kind run $i (log: $log)"
    fi
    if [[ $(errors_of "$RESULT") != 0 ]]; then
        any_errors=1
        echo "warning: $kind run $i had errors: $RESULT" >&2
    fi
    RUN_REDIS_US=$((rc1 - rc0)) RUN_SERVER_TICKS=$((g1 - g0))
    RUN_CALLS=$(calls_delta "$c0" "$c1")
    RUN_CALLS=${RUN_CALLS%% *}
}

ratios=() on_rps=() off_rps=()
printf 'pair\toff_rps\toff_p99_us\ton_rps\ton_p99_us\tratio\toff_server_cpu\ton_server_cpu\ton_redis_cpu_us\ton_store_commands\toff_other_cpu\ton_other_cpu\n' >"$OUT/pairs.tsv"
for ((i = 1; i <= PAIRS; i++)); do
    measure off "$i"
    a=$RESULT OFF_TICKS=$RUN_SERVER_TICKS
    sleep 1
    measure on "$i"
    b=$RESULT
    sleep 1
    cpu_redis=$((cpu_redis + RUN_REDIS_US)) cpu_server_ticks=$((cpu_server_ticks + RUN_SERVER_TICKS))
    cpu_off_ticks=$((cpu_off_ticks + OFF_TICKS)) spins_off=$((spins_off + $(field requests "$a")))
    spins_on=$((spins_on + $(field requests "$b"))) on_calls=$((on_calls + RUN_CALLS))
    r=$(ratio "$(field rps "$b")" "$(field rps "$a")" 4)
    ratios+=("$r") on_rps+=("$(field rps "$b")") off_rps+=("$(field rps "$a")")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$i" "$(field rps "$a")" "$(field p99_us "$a")" \
        "$(field rps "$b")" "$(field p99_us "$b")" "$r" "$(field srv_cpu "$a")" "$(field srv_cpu "$b")" \
        "$RUN_REDIS_US" "$RUN_CALLS" "$(field other_cpu "$a")" "$(field other_cpu "$b")" >>"$OUT/pairs.tsv"
    busy=
    (($(field other_cpu "$a") > QUIET_PCT || $(field other_cpu "$b") > QUIET_PCT)) &&
        busy=" (disturbed: other work $(field other_cpu "$a")% / $(field other_cpu "$b")% of a core)"
    printf 'pair %d/%d: off %s req/s (p99 %s ms) | on %s req/s (p99 %s ms, redis-server %s%% of a core) | ratio on/off %s%s\n' \
        "$i" "$PAIRS" "$(field rps "$a")" "$(ratio "$(field p99_us "$a")" 1000 2)" \
        "$(field rps "$b")" "$(ratio "$(field p99_us "$b")" 1000 2)" \
        "$(awk -v us="$RUN_REDIS_US" -v s="$SECS" 'BEGIN { printf "%.0f", us / (s * 1e4) }')" "$r" "$busy"
done
MEDIAN=$(printf '%s\n' "${ratios[@]}" | median)
echo "median req/s: off $(printf '%s\n' "${off_rps[@]}" | median), on $(printf '%s\n' "${on_rps[@]}" | median)"
echo "median ratio on/off over $PAIRS pairs: $MEDIAN"

echo
echo "== 3. CPU per spin in the store-on runs"
REDIS_US=$(ratio "$cpu_redis" "$spins_on" 2)
SERVER_US=$(awk -v t="$cpu_server_ticks" -v hz="$ticks_hz" -v n="$spins_on" 'BEGIN { printf "%.2f", t * 1e6 / hz / n }')
OFF_US=$(awk -v t="$cpu_off_ticks" -v hz="$ticks_hz" -v n="$spins_off" 'BEGIN { printf "%.2f", t * 1e6 / hz / n }')
ON_CALLS=$(ratio "$on_calls" "$spins_on" 3)
echo "store on: $spins_on spins, redis-server $cpu_redis us of CPU: $REDIS_US us a spin; the server $SERVER_US us a spin"
echo "store off: $spins_off spins, the server $OFF_US us a spin"
echo "store commands a spin at $CONNS connections (the runs' log-ins included): $ON_CALLS"
SERVERS=$(awk -v s="$SERVER_US" -v r="$REDIS_US" 'BEGIN { if (r > 0) printf "%.1f", s / r; else print "n/a" }')
echo "one redis-server core keeps up with the spins of about $SERVERS server cores (server CPU / redis CPU a spin)"

echo
echo "== summary"
check "${PER[/auth/auth]}" "<=" 2
check "${PER[/kz4/slot/spin]}" "<=" 2
check "${PER[/kz4/slot/getInfo]}" "<=" 1
check "${PER[/kz4/slot/heart]}" "<=" 1
check "$MEDIAN" ">=" 0.5
printf 'store commands a request: log-in %s (<= 2: %s), spin %s (<= 2: %s), getInfo %s (<= 1: %s), heart %s (<= 1: %s)\n' \
    "${PER[/auth/auth]}" "${VERDICT[0]}" "${PER[/kz4/slot/spin]}" "${VERDICT[1]}" \
    "${PER[/kz4/slot/getInfo]}" "${VERDICT[2]}" "${PER[/kz4/slot/heart]}" "${VERDICT[3]}"
printf 'kz4-bot mix: %s store commands a request\n' "$(ratio "${d%% *}" "$bot_requests")"
printf 'CPU a spin: redis-server %s us, the server %s us on the store (%s us without); server/redis %s\n' \
    "$REDIS_US" "$SERVER_US" "$OFF_US" "$SERVERS"
echo "logs: $OUT"
printf 'median ratio spin req/s store on/off: %s (>= 0.5: %s)\n' "$MEDIAN" "${VERDICT[4]}"
[[ $any_errors == 0 ]] || echo "note: some runs had errors, see the warnings above"
exit $((goal_missed || any_errors ? 3 : 0))
