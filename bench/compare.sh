#!/usr/bin/env bash
# compare.sh: same-run comparison of a server against the nginx reference.
#
#   bash compare.sh [options] PORT COMMAND [ARGS...]
#
# COMMAND must start the server in the foreground, listening on 127.0.0.1:PORT
# (it runs from the current directory). The script runs, one at a time,
# nginx, server, nginx, server, ... N times each: every run starts its server,
# waits for the port, runs a warm-up, then one measured wrk run with the script and
# the same settings for both, and stops that server (SIGTERM to the process group
# it started, SIGKILL after 10 s) before the next run starts. It prints each
# pair's req/s ratio (server / nginx) and, as its last line, the median ratio:
#   median ratio server/nginx req/s over N pairs: 0.123
#
# Options (defaults: one wrk thread, 64 connections, one nginx worker):
#   -n N        pairs (5)
#   -d SECS     seconds per measured run (10)
#   -W SECS     warm-up seconds before each measured run, 0 for none (3)
#   -t THREADS  wrk threads (1)
#   -c CONNS    wrk connections (64)
#   -w WORKERS  nginx worker processes (1)
#   -p PATH     URL path of the spin route, used for both servers (/spin)
#   -l PATH     log-in path for the server runs, e.g. /auth/auth (default: none,
#               or $SPIN_LOGIN); the nginx runs never log in
#   -u USERS    identities per wrk thread (SPIN_USERS), for both servers (1)
#   -s SECS     how long to wait for the server's port (30)
#   -o DIR      folder for logs and pairs.tsv (a new temporary folder)
#   -S SCRIPT   wrk script beside this file for both servers (spin.lua; login.lua
#               posts a guest log-in on every request)
# From lib.sh, environment: PIN (1: nginx and the server on SERVER_CPUS, wrk on
# WRK_CPUS; by default the last CPU and the others; 0: no pinning),
# QUIET_PCT=10 QUIET_WAIT=90 RETRIES=2. Before each
# measured run the script waits (at most QUIET_WAIT s) for the machine to be
# quiet, and repeats a run in which other work used more than QUIET_PCT % of a
# core (at most RETRIES times); a pair still disturbed is marked in its line.
# pairs.tsv also has each run's CPU use (percent of one core; 200 = both cores).
# Exit status: 0; 3 if some run had errors (socket errors or HTTP status >= 400;
# the ratios are printed anyway); 1 on a failure that stops the comparison.
# Only 127.0.0.1 is contacted.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }

N=5 SECS=10 WARMUP=3 THREADS=1 CONNS=64 WORKERS=1 URL_PATH=/spin
LOGIN=${SPIN_LOGIN:-} USERS=${SPIN_USERS:-1} STARTUP=30 OUT=
while getopts 'n:d:W:t:c:w:p:l:u:s:o:S:h' opt; do
    case $opt in
        n) N=$OPTARG ;;
        d) SECS=$OPTARG ;;
        W) WARMUP=$OPTARG ;;
        t) THREADS=$OPTARG ;;
        c) CONNS=$OPTARG ;;
        w) WORKERS=$OPTARG ;;
        p) URL_PATH=$OPTARG ;;
        l) LOGIN=$OPTARG ;;
        u) USERS=$OPTARG ;;
        s) STARTUP=$OPTARG ;;
        o) OUT=$OPTARG ;;
        S) export WRK_SCRIPT=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[[ $# -ge 2 ]] || usage
PORT=$1
shift
CMD=("$@")
for v in N SECS WARMUP THREADS CONNS WORKERS USERS STARTUP PORT; do
    [[ ${!v} =~ ^[0-9]+$ ]] || die "$v must be a whole number, got '${!v}'"
done
((N >= 1 && SECS >= 1 && THREADS >= 1 && CONNS >= THREADS && PORT >= 1 && PORT <= 65535)) ||
    die "need N >= 1, SECS >= 1, 1 <= THREADS <= CONNS, a valid PORT"
[[ $URL_PATH == /* ]] || die "-p path must start with /"
OUT=${OUT:-$(mktemp -d -t kz4-compare-XXXXXX)}
mkdir -p "$OUT"

SERVER_PID=
cleanup() {
    [[ -n $SERVER_PID ]] && stop_group "$SERVER_PID" 10
    SERVER_PID=
    nginx_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM

server_start() {   # LOG
    port_open "$PORT" && die "127.0.0.1:$PORT is already in use before the server starts"
    start_bg "$1" "${SERVER_PIN[@]}" "${CMD[@]}"
    SERVER_PID=$BG_PID
    if ! wait_port "$PORT" "$SERVER_PID" "$STARTUP"; then
        tail -20 "$1" >&2
        die "the server did not accept connections on 127.0.0.1:$PORT within ${STARTUP}s (log: $1)"
    fi
}

server_stop() {
    kill -0 "$SERVER_PID" 2>/dev/null || echo "warning: the server had exited before it was stopped" >&2
    stop_group "$SERVER_PID" 10
    SERVER_PID=
}

any_errors=0
# measure KIND RUN: start KIND (nginx|server), warm up, measure, stop; sets RESULT.
measure() {
    local kind=$1 i=$2 url login pgid log try
    log="$OUT/$kind-$i.wrk.log"
    if [[ $kind == nginx ]]; then
        nginx_start "$WORKERS" "$OUT/nginx-$i.log"
        url="http://127.0.0.1:$NGINX_PORT$URL_PATH" login= pgid=$NGINX_PID
    else
        server_start "$OUT/server-$i.log"
        url="http://127.0.0.1:$PORT$URL_PATH" login=$LOGIN pgid=$SERVER_PID
    fi
    if ((WARMUP > 0)); then
        SPIN_LOGIN=$login SPIN_USERS=$USERS run_wrk "$THREADS" "$CONNS" "$WARMUP" "$url" "$OUT/$kind-$i-warmup.wrk.log" >/dev/null
    fi
    for ((try = 1; ; try++)); do
        wait_quiet || true
        RESULT=$(SPIN_LOGIN=$login SPIN_USERS=$USERS run_wrk "$THREADS" "$CONNS" "$SECS" "$url" "$log" "$pgid")
        [[ -n $RESULT ]] || break
        (($(field other_cpu "$RESULT") <= QUIET_PCT || try > RETRIES)) && break
        echo "  ($kind run $i: other work used $(field other_cpu "$RESULT")% of a core; again)" >&2
        mv "$log" "$log.disturbed-$try"
    done
    if [[ $kind == nginx ]]; then nginx_stop; else server_stop; fi
    if [[ -z $RESULT ]]; then
        tail -20 "$OUT/$kind-$i.wrk.log" >&2
        die "wrk gave no result for the $kind run $i (log: $OUT/$kind-$i.wrk.log)"
    fi
    if [[ $(errors_of "$RESULT") != 0 ]]; then
        any_errors=1
        echo "warning: $kind run $i had errors: $RESULT" >&2
    fi
}

ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }

{
    echo "date: $(date -u +%FT%TZ)  loadavg: $(cat /proc/loadavg)"
    echo "wrk -t$THREADS -c$CONNS -d${SECS}s --latency -s ${WRK_SCRIPT:-spin.lua}, warm-up ${WARMUP}s, path $URL_PATH, users/thread $USERS"
    echo "nginx: nginx.conf with $WORKERS worker(s) on $NGINX_PORT; server: port $PORT, log-in ${LOGIN:-none}: ${CMD[*]}"
    if ((${#SERVER_PIN[@]} > 0)); then
        echo "pinned: nginx and the server on CPU $SERVER_CPUS, wrk on CPU $WRK_CPUS"
    else
        echo "not pinned"
    fi
} | tee "$OUT/settings.txt"
printf 'pair\tnginx_rps\tnginx_p50_us\tnginx_p99_us\tserver_rps\tserver_p50_us\tserver_p99_us\tratio\tnginx_other_cpu\tserver_other_cpu\tnginx_cpu\tserver_cpu\twrk_cpu_nginx\twrk_cpu_server\n' >"$OUT/pairs.tsv"

ratios=() nginx_rps=() server_rps=()
for ((i = 1; i <= N; i++)); do
    measure nginx "$i"
    a=$RESULT
    sleep 1
    measure server "$i"
    b=$RESULT
    sleep 1
    ratio=$(awk -v s="$(field rps "$b")" -v n="$(field rps "$a")" 'BEGIN { printf "%.4f", (n > 0 ? s / n : 0) }')
    ratios+=("$ratio") nginx_rps+=("$(field rps "$a")") server_rps+=("$(field rps "$b")")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$i" \
        "$(field rps "$a")" "$(field p50_us "$a")" "$(field p99_us "$a")" \
        "$(field rps "$b")" "$(field p50_us "$b")" "$(field p99_us "$b")" "$ratio" \
        "$(field other_cpu "$a")" "$(field other_cpu "$b")" "$(field srv_cpu "$a")" "$(field srv_cpu "$b")" \
        "$(field wrk_cpu "$a")" "$(field wrk_cpu "$b")" >>"$OUT/pairs.tsv"
    busy=
    (($(field other_cpu "$a") > QUIET_PCT || $(field other_cpu "$b") > QUIET_PCT)) &&
        busy=" (disturbed: other work $(field other_cpu "$a")% / $(field other_cpu "$b")% of a core)"
    printf 'pair %d/%d: nginx %s req/s (p50 %s ms, p99 %s ms) | server %s req/s (p50 %s ms, p99 %s ms) | ratio %s%s\n' \
        "$i" "$N" "$(field rps "$a")" "$(ms "$(field p50_us "$a")")" "$(ms "$(field p99_us "$a")")" \
        "$(field rps "$b")" "$(ms "$(field p50_us "$b")")" "$(ms "$(field p99_us "$b")")" "$ratio" "$busy"
done

echo "logs: ${OUT#"$BENCH_DIR"/}"
echo "median req/s: nginx $(printf '%s\n' "${nginx_rps[@]}" | median), server $(printf '%s\n' "${server_rps[@]}" | median)"
[[ $any_errors == 0 ]] || echo "note: some runs had errors, see the warnings above"
echo "median ratio server/nginx req/s over $N pairs: $(printf '%s\n' "${ratios[@]}" | median)"
exit $((any_errors ? 3 : 0))
