-- login.lua: wrk script that POSTs a guest log-in on every request.
--
--   wrk -t1 -c64 -d10s --latency -s login.lua http://127.0.0.1:8080/auth/auth
--
-- Body: LoginReq{field 6 = gt} (0x32, length, "KZ4"); headers gt and Content-Type:
-- application/x-protobuf. Every request creates a new player, so a run of N
-- requests leaves N live records in the server. LOGIN_GT sets the game type.
--
-- At the end it prints the same result line as spin.lua, for lib.sh:
--   SPIN_RESULT requests=N duration_us=N rps=X p50_us=N p90_us=N p99_us=N max_us=N
--               connect=N read=N write=N status=N timeout=N

local gt = os.getenv("LOGIN_GT")
if gt == nil or gt == "" then gt = "KZ4" end
assert(#gt < 128, "LOGIN_GT must be shorter than 128 bytes")

wrk.method = "POST"
wrk.body = string.char(0x32, #gt) .. gt
wrk.headers["Content-Type"] = "application/x-protobuf"
wrk.headers["gt"] = gt

function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      "SPIN_RESULT requests=%d duration_us=%d rps=%.1f p50_us=%d p90_us=%d p99_us=%d max_us=%d" ..
      " connect=%d read=%d write=%d status=%d timeout=%d\n",
      summary.requests, summary.duration, summary.requests / (summary.duration / 1e6),
      latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
      e.connect, e.read, e.write, e.status, e.timeout))
end
