#!/usr/bin/env bash
# aa.sh: the comparison's noise floor -- nginx measured against itself.
#
#   bash aa.sh [compare.sh options]          e.g.  bash aa.sh -n 7 -S login.lua
#
# Runs compare.sh with a second nginx, the same configuration on another port
# (PORT, 18090), in the server's place. Both halves of every pair then run the
# same program, so any pair ratio away from 1 is the machine's doing, and the
# spread of the pair ratios and of their median is how far a real server's
# figures can move for no reason of its own. Options are compare.sh's (-n, -d,
# -W, -c, -S, ...); the port and the command are set here. Leave out -l: nginx
# answers a log-in with its fixed reply, which carries no identity.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

PORT=${PORT:-18090}
[[ $PORT =~ ^[0-9]+$ && $PORT != "$NGINX_PORT" ]] || die "PORT must be a number other than $NGINX_PORT"
prefix=$(mktemp -d -t kz4-bench-aa.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
chmod 755 "$prefix"     # workers run as nobody
# compare.sh's -w sets the reference's worker count; the copy takes the same, or the two halves
# would run different servers.
workers=1
for ((i = 1; i <= $#; i++)); do
    case ${!i} in
    -w) j=$((i + 1)) && workers=${!j:-} ;;
    -w*) workers=${!i#-w} ;;
    esac
done
[[ $workers =~ ^[0-9]+$ ]] || die "-w must be a whole number, got '$workers'"
sed -e "s/127\.0\.0\.1:$NGINX_PORT /127.0.0.1:$PORT /" \
    -e "s/^worker_processes .*/worker_processes $workers;/" "$BENCH_DIR/nginx.conf" >"$prefix/nginx.conf"
grep -q "127.0.0.1:$PORT " "$prefix/nginx.conf" || die "no listen line for 127.0.0.1:$NGINX_PORT in nginx.conf"

bash "$BENCH_DIR/compare.sh" "$@" "$PORT" nginx -p "$prefix/" -e stderr -c "$prefix/nginx.conf"
