#!/usr/bin/env bash
# Installs what is missing, builds build/kz4 and runs it from src/KZ4 with conf/server.yml and
# config/kz4/rtp_90.json. Extra arguments go to the server.
#
#   scripts/run.sh --redis [ARGS]   the same, with players kept in a redis-server of its own on
#                                   127.0.0.1:6380 (data in build/redis/), stopped with the server
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
# The same settings as the test command, so switching between the two rebuilds nothing.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
ninja -C "$root/build" kz4
cd "$root/src/KZ4"
if [ "${1:-}" != --redis ]; then
    exec "$root/build/kz4" "$@"
fi
shift
port=6380
mkdir -p "$root/build/redis"
redis-server --port "$port" --bind 127.0.0.1 --dir "$root/build/redis" --appendonly yes \
    --daemonize no >"$root/build/redis/redis.log" 2>&1 &
redis=$!
trap 'kill "$redis" 2>/dev/null; wait "$redis" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    redis-cli -p "$port" ping >/dev/null 2>&1 && break
    sleep 0.1
done
# The usual configuration with the store filled in, beside it in conf/ (the server reads its file
# from there); not tracked.
sed 's/^    Redis: ""$/    Redis: 127.0.0.1:'"$port"'/' "$root/conf/server.yml" >"$root/conf/.server-redis.yml"
"$root/build/kz4" --config .server-redis.yml "$@"
