#!/usr/bin/env bash
# Installs what is missing, builds build/kz4 and runs it from src/KZ4 with conf/server.yml and
# config/kz4/rtp_90.json. Extra arguments go to the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
# The same settings as the test command, so switching between the two rebuilds nothing.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
ninja -C "$root/build" kz4
cd "$root/src/KZ4"
exec "$root/build/kz4" "$@"
