# lib.sh: helpers for compare.sh.
# Source it from bash; it defines functions and BENCH_DIR, and starts nothing.
#
# Every process started here runs in its own session (setsid), so the process
# group id equals the pid we record, and stopping it signals exactly that group
# (the process and any children it forked) -- never anything found by name.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
NGINX_PORT=18080          # must match the listen line of nginx.conf
WRK_TIMEOUT_PAD=60        # extra seconds a wrk run may take (log-ins, start) before it is killed

die() { echo "error: $*" >&2; exit 1; }

# CPU pinning of the measured runs, the same for nginx and the server: the server under test on
# SERVER_CPUS, wrk on WRK_CPUS. Left to the scheduler, the two share a core in some runs and not
# in others, and a server's rate jumps by a third from one run to the next; pinned, runs repeat.
# Defaults on a machine of two or more CPUs: the last CPU for the server, the others for wrk.
# PIN=0 turns it off.
if [[ ${PIN:-1} != 0 ]] && (($(nproc) >= 2)) && command -v taskset >/dev/null; then
    SERVER_CPUS=${SERVER_CPUS:-$(($(nproc) - 1))}
    WRK_CPUS=${WRK_CPUS:-0-$(($(nproc) - 2))}
    SERVER_PIN=(taskset -c "$SERVER_CPUS")
    WRK_PIN=(taskset -c "$WRK_CPUS")
else
    SERVER_PIN=() WRK_PIN=()
fi

for tool in nginx wrk setsid pgrep timeout awk; do
    command -v "$tool" >/dev/null || die "$tool not found (apt-get install nginx-light wrk procps util-linux coreutils)"
done

# port_open PORT: true if something accepts TCP connections on 127.0.0.1:PORT.
port_open() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# start_bg LOG CMD [ARGS...]: run CMD in a new session, output to LOG; sets BG_PID.
start_bg() {
    local log=$1
    shift
    setsid "$@" >"$log" 2>&1 </dev/null &
    BG_PID=$!
    # setsid(1) only forks when its caller leads a process group, which a
    # background job of a non-interactive shell does not; check anyway.
    local pgid
    pgid=$(ps -o pgid= -p "$BG_PID" 2>/dev/null | tr -d ' ')
    if [[ -n $pgid && $pgid != "$BG_PID" ]]; then
        sleep 0.2
        pgid=$(ps -o pgid= -p "$BG_PID" 2>/dev/null | tr -d ' ')
        [[ -z $pgid || $pgid == "$BG_PID" ]] || die "could not give pid $BG_PID its own process group"
    fi
}

# group_alive PGID: true while a live (non-zombie) process remains in the group.
group_alive() {
    local p st
    for p in $(pgrep -g "$1" 2>/dev/null); do
        st=$(ps -o stat= -p "$p" 2>/dev/null) || continue
        [[ $st == Z* ]] || return 0
    done
    return 1
}

# stop_group PID [GRACE_SECONDS]: SIGTERM the process group PID, wait up to GRACE
# seconds, then SIGKILL whatever is left of it; reap PID.
stop_group() {
    local pid=$1 grace=${2:-10} i
    [[ -n $pid ]] || return 0
    kill -TERM -- "-$pid" 2>/dev/null || true
    for ((i = 0; i < grace * 10; i++)); do
        group_alive "$pid" || break
        sleep 0.1
    done
    if group_alive "$pid"; then
        echo "warning: process group $pid still running after ${grace}s, sending SIGKILL" >&2
        kill -KILL -- "-$pid" 2>/dev/null || true
        sleep 0.2
    fi
    wait "$pid" 2>/dev/null || true
}

# wait_port PORT PID SECONDS: wait until PORT accepts connections while PID lives.
wait_port() {
    local port=$1 pid=$2 secs=$3 i
    for ((i = 0; i < secs * 10; i++)); do
        port_open "$port" && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# nginx_start WORKERS LOG: start the reference nginx, its output to LOG; sets
# NGINX_PID, NGINX_TMP. WORKERS other than 1 runs a copy of nginx.conf with that
# worker_processes, written into the scratch prefix.
nginx_start() {
    local workers=$1 log=$2 conf="$BENCH_DIR/nginx.conf"
    port_open "$NGINX_PORT" && die "127.0.0.1:$NGINX_PORT is already in use"
    NGINX_TMP=$(mktemp -d -t kz4-bench-nginx.XXXXXX)
    chmod 755 "$NGINX_TMP"     # workers run as nobody
    if [[ $workers != 1 ]]; then
        sed "s/^worker_processes .*/worker_processes $workers;/" "$conf" >"$NGINX_TMP/nginx.conf"
        conf="$NGINX_TMP/nginx.conf"
    fi
    start_bg "$log" "${SERVER_PIN[@]}" nginx -p "$NGINX_TMP/" -e stderr -c "$conf"
    NGINX_PID=$BG_PID
    if ! wait_port "$NGINX_PORT" "$NGINX_PID" 10; then
        cat "$log" >&2
        nginx_stop
        die "nginx did not start"
    fi
    local n
    n=$(pgrep -P "$NGINX_PID" | wc -l)
    [[ $n == "$workers" ]] || echo "warning: nginx has $n workers, wanted $workers" >&2
}

nginx_stop() {
    [[ -n ${NGINX_PID:-} ]] && stop_group "$NGINX_PID" 10
    [[ -n ${NGINX_TMP:-} ]] && rm -rf "$NGINX_TMP"
    NGINX_PID= NGINX_TMP=
}

# sys_ticks: "busy steal" clock ticks of the whole machine so far (/proc/stat).
sys_ticks() {
    awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9, $9; exit }' /proc/stat
}

# group_ticks PGID: user+system clock ticks used so far by the live processes of
# the group (all their threads).
group_ticks() {
    local total=0 p stat f
    for p in $(pgrep -g "$1" 2>/dev/null); do
        stat=$(<"/proc/$p/stat") 2>/dev/null || continue
        read -ra f <<<"${stat##*) }"        # f[0] is field 3 (state)
        total=$((total + f[11] + f[12]))    # fields 14 utime, 15 stime
    done
    echo "$total"
}

# Other work on the machine (a build, say) shares the 2 cores
# and skews a run. Before a run the scripts wait for a quiet machine, and a run
# in which other work used more than QUIET_PCT of a core is done again.
QUIET_PCT=${QUIET_PCT:-10}     # percent of one core that other work may use
QUIET_WAIT=${QUIET_WAIT:-90}   # longest wait for a quiet machine before a run, seconds
RETRIES=${RETRIES:-2}          # how many times a disturbed run is done again

# busy_pct SECONDS: CPU use of the whole machine over SECONDS, percent of one core.
busy_pct() {
    local a b
    a=$(sys_ticks)
    sleep "$1"
    b=$(sys_ticks)
    awk -v a="${a% *}" -v b="${b% *}" -v s="$1" -v hz="$(getconf CLK_TCK)" \
        'BEGIN { printf "%.0f", (b - a) * 100 / (s * hz) }'
}

# wait_quiet: wait until the machine (servers idle, no wrk) is quiet for a
# second, at most QUIET_WAIT seconds; false if it never was.
wait_quiet() {
    local waited=0 b
    while :; do
        b=$(busy_pct 1)
        ((b <= QUIET_PCT)) && return 0
        ((waited == 0)) && echo "  (machine busy: ${b}% of a core; waiting up to ${QUIET_WAIT}s)" >&2
        if ((waited >= QUIET_WAIT)); then
            echo "  (still busy after ${QUIET_WAIT}s: ${b}% of a core; running anyway)" >&2
            return 1
        fi
        sleep 2
        waited=$((waited + 3))
    done
}

# run_wrk THREADS CONNS SECONDS URL LOG [SERVER_PGID]: one bounded wrk run with
# the script WRK_SCRIPT (default spin.lua, beside this file) and --latency; full output to LOG. Prints the SPIN_RESULT fields
# (empty on failure) followed by CPU use during the run, in percent of one core
# (the machine has $(nproc)00): wrk_cpu, srv_cpu (the SERVER_PGID group),
# other_cpu (everything else: other work, kernel threads) and steal.
# spin.lua reads SPIN_* from the environment (see its header); login.lua posts guest log-ins.
run_wrk() (     # a subshell, so that its children are this run's wrk only
    local threads=$1 conns=$2 secs=$3 url=$4 log=$5 pgid=${6:-}
    local t0 t1 s0 s1 g0=0 g1=0 w f stat r
    t0=$(date +%s%N)
    s0=$(sys_ticks)
    [[ -n $pgid ]] && g0=$(group_ticks "$pgid")
    timeout -k 5 $((secs + WRK_TIMEOUT_PAD)) \
        "${WRK_PIN[@]}" wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$BENCH_DIR/${WRK_SCRIPT:-spin.lua}" "$url" \
        >"$log" 2>&1 || true
    [[ -n $pgid ]] && g1=$(group_ticks "$pgid")
    s1=$(sys_ticks)
    t1=$(date +%s%N)
    # the subshell's waited-for children so far are timeout and wrk, so its
    # cutime + cstime are wrk's CPU
    stat=$(<"/proc/$BASHPID/stat")
    read -ra f <<<"${stat##*) }"
    w=$((f[13] + f[14]))                     # fields 16 cutime, 17 cstime
    r=$(grep '^SPIN_RESULT ' "$log" | tail -1 | cut -d' ' -f2-)
    [[ -n $r ]] || return 0
    echo "$r $(awk -v dt=$(( (t1 - t0) / 1000000 )) -v hz="$(getconf CLK_TCK)" \
        -v b0="${s0% *}" -v b1="${s1% *}" -v st0="${s0#* }" -v st1="${s1#* }" -v w="$w" -v g=$((g1 - g0)) '
        BEGIN {
            k = 100 / (dt / 1000 * hz)                   # ticks -> percent of one core
            other = (b1 - b0) - w - g - (st1 - st0); if (other < 0) other = 0
            printf "wrk_cpu=%.0f srv_cpu=%.0f other_cpu=%.0f steal=%.0f", w * k, g * k, other * k, (st1 - st0) * k
        }')"
)

# field NAME "k=v k=v ...": value of NAME.
field() {
    local kv
    for kv in $2; do
        [[ ${kv%%=*} == "$1" ]] && { echo "${kv#*=}"; return 0; }
    done
    return 1
}

# errors_of RESULT: total of the error counters in a SPIN_RESULT.
errors_of() {
    local r=$1
    echo $(( $(field connect "$r") + $(field read "$r") + $(field write "$r") + $(field status "$r") + $(field timeout "$r") ))
}

# median: median of the numbers on stdin (mean of the middle two when even).
median() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) exit 1
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
