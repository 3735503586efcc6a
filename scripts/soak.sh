#!/usr/bin/env bash
# Soak test: runs build/kz4 from a temporary tree (conf/server.yml, config/kz4/rtp_90.json,
# working directory src/KZ4) on a free loopback port and build/kz4-bot against it for SECONDS
# (default 600). Samples the server's RSS and CPU every 10 s. Fails when the bot reports an error
# or a mismatch, when the server dies, or when RSS grows beyond what the live player records
# explain (about 1 KiB each; a record goes between 300 and 600 s after its last request).
#
#   bash scripts/soak.sh [SECONDS]
#
# Settings from the environment: SOAK_PLAYERS (8), SOAK_ROUNDS (rounds per login, 200),
# SOAK_RECORD_KIB (1), SOAK_SLACK_MIB (allocator and thread growth allowed besides records, 16),
# KZ4_BUILD (the build directory, build/).
set -euo pipefail

seconds=${1:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KZ4_BUILD:-$root/build}
players=${SOAK_PLAYERS:-8}
rounds=${SOAK_ROUNDS:-200}
recordKib=${SOAK_RECORD_KIB:-1}
slackMib=${SOAK_SLACK_MIB:-16}

if [ ! -x "$build/kz4" ] || [ ! -x "$build/kz4-bot" ]; then
    ninja -C "$build" kz4 kz4-bot
fi

tmp=$(mktemp -d)
serverPid=""
botPid=""
cleanup() {
    [ -n "$botPid" ] && kill "$botPid" 2>/dev/null || true
    [ -n "$serverPid" ] && kill "$serverPid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

# A loopback port nothing answers on.
port=""
for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
        port=$p
        break
    fi
done
[ -n "$port" ] || { echo "soak: no free loopback port found" >&2; exit 1; }

mkdir -p "$tmp/conf" "$tmp/config/kz4" "$tmp/src/KZ4"
cp "$root/config/kz4/rtp_90.json" "$tmp/config/kz4/"
cat >"$tmp/conf/server.yml" <<EOF
Logger:
  Stdout: stdout
  Level: warn
KZ4:
  Server:
    Listen: 127.0.0.1:$port
    Name: kz4-soak
EOF

# The request log line of every request is left out of the kept console output.
(cd "$tmp/src/KZ4" && exec "$build/kz4") \
    > >(grep -av ' | POST "' >"$tmp/server.out") 2>"$tmp/server.err" &
serverPid=$!
for _ in $(seq 1 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        break
    fi
    kill -0 "$serverPid" 2>/dev/null || { echo "soak: the server did not start" >&2; cat "$tmp/server.err" >&2; exit 1; }
    sleep 0.05
done

rssKib() { awk '/^VmRSS:/ {print $2}' "/proc/$serverPid/status"; }
cpuTicks() { awk '{print $14 + $15}' "/proc/$serverPid/stat"; }
ticksPerSecond=$(getconf CLK_TCK)

"$build/kz4-bot" --url "http://127.0.0.1:$port" --players "$players" --rounds "$rounds" \
    --duration "$seconds" --reels "$root/config/kz4/rtp_90.json" --json-file "$tmp/bot.json" \
    >"$tmp/bot.txt" 2>"$tmp/bot.err" &
botPid=$!

echo "soak: server pid $serverPid on 127.0.0.1:$port, $players players for $seconds s"
printf '%8s %10s %8s\n' "time s" "RSS MiB" "CPU %"
start=$(date +%s)
firstRss=""
lastRss=$(rssKib)
maxRss=$lastRss
lastTicks=$(cpuTicks)
lastTime=$start
next=$((start + 10))
while kill -0 "$botPid" 2>/dev/null; do
    # Sleep in short steps so the end of the bot is seen at once.
    while [ "$(date +%s)" -lt "$next" ] && kill -0 "$botPid" 2>/dev/null; do
        sleep 0.2
    done
    next=$((next + 10))
    kill -0 "$serverPid" 2>/dev/null || { echo "soak: the server died" >&2; cat "$tmp/server.err" >&2; exit 1; }
    now=$(date +%s)
    ticks=$(cpuTicks)
    lastRss=$(rssKib)
    [ -n "$firstRss" ] || firstRss=$lastRss
    [ "$lastRss" -gt "$maxRss" ] && maxRss=$lastRss
    elapsed=$((now - lastTime))
    [ "$elapsed" -gt 0 ] || elapsed=1
    cpu=$(awk -v t=$((ticks - lastTicks)) -v hz="$ticksPerSecond" -v s="$elapsed" \
        'BEGIN { printf "%.0f", 100 * t / hz / s }')
    printf '%8d %10.1f %8s\n' $((now - start)) "$(awk -v k="$lastRss" 'BEGIN { print k / 1024 }')" "$cpu"
    lastTicks=$ticks
    lastTime=$now
done
botStatus=0
wait "$botPid" || botStatus=$?
botPid=""
total=$(($(date +%s) - start))

cat "$tmp/bot.txt"
report=$(cat "$tmp/bot.json" 2>/dev/null || true)
field() { grep -o "\"$1\":[0-9.e+-]*" <<<"$report" | head -1 | cut -d: -f2; }
sessions=$(field sessions)
sessions=${sessions:-0}
# Records fetched within the last 600 s may still be held: at a steady login rate, that share.
live=$(awk -v n="$sessions" -v t="$total" 'BEGIN { s = (t > 600) ? n * 600 / t : n; printf "%d", s + 0.5 }')
allowedKib=$((live * recordKib + slackMib * 1024))
firstRss=${firstRss:-$lastRss}
growthKib=$((lastRss - firstRss))

echo "server RSS: first sample $((firstRss / 1024)) MiB, last $((lastRss / 1024)) MiB, max $((maxRss / 1024)) MiB; growth ${growthKib} KiB, allowed ${allowedKib} KiB (~$live live records)"

failed=0
if [ "$botStatus" != 0 ]; then
    echo "soak: FAILED: the bot reported errors or mismatches" >&2
    tail -n 20 "$tmp/bot.err" >&2
    failed=1
fi
if [ "$growthKib" -gt "$allowedKib" ]; then
    echo "soak: FAILED: RSS grew by ${growthKib} KiB, more than the ${allowedKib} KiB the live records explain" >&2
    failed=1
fi
if [ -s "$tmp/server.err" ]; then
    echo "soak: server stderr:" >&2
    tail -n 20 "$tmp/server.err" >&2
fi
[ "$failed" = 0 ] && echo "soak: OK"
exit "$failed"
