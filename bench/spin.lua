-- spin.lua: wrk script that POSTs a small protobuf SpinReq on every request.
--
--   wrk -t2 -c64 -d10s --latency -s spin.lua http://127.0.0.1:18080/spin
--
-- Body: SpinReq{bet = 2.0, mode = 0} = 0x09 + 8 little-endian bytes of the double
-- (mode 0 is proto3's default, so it is not written). Headers: uid, gt, token and
-- Content-Type: application/x-protobuf. The URL's path is the spin route.
--
-- Log-in mode: set SPIN_LOGIN=/auth/auth in the environment, or pass
-- `-- --login /auth/auth` after the URL. Then, before its connections open, each
-- wrk thread POSTs LoginReq{field 6 = gt} (0x32 0x03 "KZ4") to that path on its
-- own short connection, reads AuthRet.user.uid (field 1 -> field 1) and
-- AuthRet.token (field 2) from the reply, and sends them in the headers of all its
-- spin requests. If a log-in fails, wrk exits with status 2 before the run.
--
-- Why the log-in is not in wrk's own connections: that needs a response() hook,
-- and with one wrk parses every reply's headers and body and calls Lua per reply
-- for the whole run, making the client heavier in log-in mode than in plain mode;
-- the log-ins would also be counted in the results. Logging in from init() keeps
-- the measured phase byte-for-byte the same kind of traffic in both modes.
--
-- Options (environment, or wrk arguments after `--`):
--   SPIN_LOGIN / --login PATH   log in first (default: off)
--   SPIN_USERS / --users N      identities per wrk thread (default 1). With N > 1
--                               each thread logs in N times (log-in mode) or makes
--                               N fake identities (plain mode) and rotates them
--                               per request (a Lua call per request; with N = 1 the
--                               request is built once per thread and wrk does no
--                               Lua work while running).
--   SPIN_UID, SPIN_TOKEN        identity used in plain mode
--   SPIN_GT                     gt header and LoginReq field 6 (default KZ4)
--   SPIN_BET, SPIN_MODE         SpinReq fields (default 2.0 and 0)
--   SPIN_LOGIN_TIMEOUT          seconds per socket operation of a log-in (default 5)
--
-- At the end it prints one line for scripts:
--   SPIN_RESULT requests=N duration_us=N rps=X p50_us=N p90_us=N p99_us=N max_us=N
--               connect=N read=N write=N status=N timeout=N

local ffi = require("ffi")

ffi.cdef[[
typedef unsigned int socklen_t;
struct sockaddr { unsigned short sa_family; char sa_data[14]; };
struct addrinfo {
  int ai_flags; int ai_family; int ai_socktype; int ai_protocol;
  socklen_t ai_addrlen; struct sockaddr *ai_addr; char *ai_canonname;
  struct addrinfo *ai_next;
};
struct timeval { long tv_sec; long tv_usec; };
int socket(int domain, int type, int protocol);
int connect(int fd, const struct sockaddr *addr, socklen_t len);
int setsockopt(int fd, int level, int name, const void *val, socklen_t len);
ssize_t send(int fd, const void *buf, size_t len, int flags);
ssize_t recv(int fd, void *buf, size_t len, int flags);
int close(int fd);
char *strerror(int errnum);
]]

-- Linux values.
local SOL_SOCKET, SO_RCVTIMEO, SO_SNDTIMEO, MSG_NOSIGNAL = 1, 20, 21, 0x4000

local function fail(msg)
   io.stderr:write("spin.lua: ", msg, "\n")
   io.stderr:flush()
   os.exit(2)
end

---------------------------------------------------------------------------
-- Protobuf: just what SpinReq, LoginReq and AuthRet need.
---------------------------------------------------------------------------

-- Varint of an integer (negative int32/int64 values as 10-byte two's complement).
local function pb_varint(n)
   local u = ffi.cast("uint64_t", ffi.cast("int64_t", n))
   local out = {}
   while u >= 128 do
      out[#out + 1] = string.char(tonumber(u % 128) + 128)
      u = u / 128
   end
   out[#out + 1] = string.char(tonumber(u))
   return table.concat(out)
end

local function pb_key(field, wiretype)
   return pb_varint(field * 8 + wiretype)
end

local function pb_double(field, x)
   assert(ffi.abi("le"), "little-endian host expected")
   return pb_key(field, 1) .. ffi.string(ffi.new("double[1]", x), 8)
end

local function pb_bytes(field, s)
   return pb_key(field, 2) .. pb_varint(#s) .. s
end

-- Reads a varint at byte position i; returns value, next position. Values are
-- Lua numbers: exact up to 2^53, which covers keys, lengths and ids in practice.
local function pb_read_varint(s, i)
   local value, scale = 0, 1
   for k = 0, 9 do
      local b = s:byte(i + k)
      if not b then return nil, "truncated varint" end
      value = value + (b % 128) * scale
      if b < 128 then return value, i + k + 1 end
      scale = scale * 128
   end
   return nil, "varint longer than 10 bytes"
end

-- Splits a message into {[field] = {wt = wiretype, v = value}}; the last
-- occurrence of a field wins. Varints give numbers, length-delimited fields give
-- strings, fixed64/fixed32 fields are skipped over; groups are refused.
local function pb_fields(s)
   local out, i, n = {}, 1, #s
   while i <= n do
      local key, j = pb_read_varint(s, i)
      if not key then return nil, j end
      local field, wt = math.floor(key / 8), key % 8
      if field == 0 then return nil, "field number 0" end
      local v
      if wt == 0 then
         v, j = pb_read_varint(s, j)
         if not v then return nil, j end
      elseif wt == 2 then
         local len
         len, j = pb_read_varint(s, j)
         if not len then return nil, j end
         if j + len - 1 > n then return nil, "truncated length-delimited field" end
         v = s:sub(j, j + len - 1)
         j = j + len
      elseif wt == 1 or wt == 5 then
         j = j + (wt == 1 and 8 or 4)
         if j - 1 > n then return nil, "truncated fixed-width field" end
      else
         return nil, "unsupported wire type " .. wt
      end
      out[field] = { wt = wt, v = v }
      i = j
   end
   return out
end

local function header_safe(s)
   return #s > 0 and not s:find("[%c]")
end

-- AuthRet{ user: User{ uid = 1 (string) } = 1, token = 2 (string) } -> uid, token
local function decode_auth_ret(body)
   local top, err = pb_fields(body)
   if not top then return nil, "AuthRet: " .. err end
   local user, token = top[1], top[2]
   if not user or user.wt ~= 2 then return nil, "AuthRet.user (field 1) missing" end
   if not token or token.wt ~= 2 then return nil, "AuthRet.token (field 2) missing" end
   local uf, uerr = pb_fields(user.v)
   if not uf then return nil, "AuthRet.user: " .. uerr end
   local uid = uf[1]
   if not uid then return nil, "AuthRet.user.uid (field 1) missing" end
   -- the uid is a string; a varint uid is accepted and written in decimal
   uid = uid.wt == 0 and string.format("%.0f", uid.v) or uid.v
   if uid == nil or not header_safe(uid) then return nil, "AuthRet.user.uid unusable in a header" end
   if not header_safe(token.v) then return nil, "AuthRet.token unusable in a header" end
   return uid, token.v
end

---------------------------------------------------------------------------
-- A blocking HTTP/1.1 POST for the log-in (runs in init(), before the run).
---------------------------------------------------------------------------

local function sys_error(what)
   return what .. ": " .. ffi.string(ffi.C.strerror(ffi.errno()))
end

-- Body of a complete response in buf, or nil if more bytes are needed.
local function http_body(buf, hdr_end, headers)
   local rest = buf:sub(hdr_end + 1)
   if headers["transfer-encoding"] and headers["transfer-encoding"]:lower():find("chunked") then
      local parts, i = {}, 1
      while true do
         local line_end = rest:find("\r\n", i, true)
         if not line_end then return nil end
         local size = tonumber(rest:sub(i, line_end - 1):match("^%x+"), 16)
         if not size then return nil, "bad chunk size" end
         if size == 0 then return table.concat(parts) end
         if #rest < line_end + 1 + size + 2 then return nil end
         parts[#parts + 1] = rest:sub(line_end + 2, line_end + 1 + size)
         i = line_end + 2 + size + 2
      end
   end
   local len = tonumber(headers["content-length"] or "")
   if len then
      if #rest >= len then return rest:sub(1, len) end
      return nil
   end
   return nil   -- no length: read until the server closes
end

local function http_post(addr, host, path, headers, body, timeout_s)
   local ai = ffi.cast("struct addrinfo *", addr)
   local fd = ffi.C.socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol)
   if fd < 0 then return nil, sys_error("socket") end
   local function done(...) ffi.C.close(fd); return ... end

   local tv = ffi.new("struct timeval", { tv_sec = timeout_s, tv_usec = 0 })
   ffi.C.setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, tv, ffi.sizeof(tv))
   ffi.C.setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, tv, ffi.sizeof(tv))
   if ffi.C.connect(fd, ai.ai_addr, ai.ai_addrlen) ~= 0 then
      return done(nil, sys_error("connect"))
   end

   local req = { "POST " .. path .. " HTTP/1.1", "Host: " .. host }
   for name, value in pairs(headers) do req[#req + 1] = name .. ": " .. value end
   req[#req + 1] = "Content-Length: " .. #body
   req[#req + 1] = "Connection: close"
   req = table.concat(req, "\r\n") .. "\r\n\r\n" .. body

   local sent = 0
   while sent < #req do
      local n = ffi.C.send(fd, ffi.cast("const char *", req) + sent, #req - sent, MSG_NOSIGNAL)
      if n <= 0 then return done(nil, sys_error("send")) end
      sent = sent + tonumber(n)
   end

   local chunks, buf, cbuf = {}, "", ffi.new("char[?]", 16384)
   local status, hdrs, hdr_end
   while true do
      local n = tonumber(ffi.C.recv(fd, cbuf, 16384, 0))
      if n < 0 then return done(nil, sys_error("recv")) end
      if n > 0 then
         chunks[#chunks + 1] = ffi.string(cbuf, n)
         buf = table.concat(chunks)
         chunks = { buf }
         if #buf > 1048576 then return done(nil, "reply larger than 1 MiB") end
      end
      if not hdr_end then
         local e = buf:find("\r\n\r\n", 1, true)
         if e then
            hdr_end = e + 3
            local head = buf:sub(1, e - 1)
            status = tonumber(head:match("^HTTP/%d%.%d (%d%d%d)"))
            if not status then return done(nil, "not an HTTP reply") end
            hdrs = {}
            for name, value in head:gmatch("\r\n([^:\r\n]+):[ \t]*([^\r\n]*)") do
               hdrs[name:lower()] = value
            end
         end
      end
      if hdr_end then
         local b, berr = http_body(buf, hdr_end, hdrs)
         if berr then return done(nil, berr) end
         if b then return done(status, b) end
      end
      if n == 0 then   -- closed by the server
         if hdr_end and not hdrs["content-length"] and not hdrs["transfer-encoding"] then
            return done(status, buf:sub(hdr_end + 1))
         end
         return done(nil, "connection closed before the reply was complete")
      end
   end
end

---------------------------------------------------------------------------
-- Options and request building
---------------------------------------------------------------------------

local function env(name, default)
   local v = os.getenv(name)
   if v == nil or v == "" then return default end
   return v
end

local function options(args)
   local o = {
      login   = env("SPIN_LOGIN", nil),
      users   = env("SPIN_USERS", "1"),
      uid     = env("SPIN_UID", "1000001"),
      token   = env("SPIN_TOKEN", "0123456789abcdef0123456789abcdef"),
      gt      = env("SPIN_GT", "KZ4"),
      bet     = env("SPIN_BET", "2.0"),
      mode    = env("SPIN_MODE", "0"),
      timeout = env("SPIN_LOGIN_TIMEOUT", "5"),
   }
   -- args[0] is the URL; script arguments follow it.
   local i = 1
   while args and args[i] do
      local a = args[i]
      local name, value = a:match("^%-%-(%w+)=(.*)$")
      if not name then
         name = a:match("^%-%-(%w+)$")
         value = args[i + 1]
         i = i + 1
      end
      if not name or value == nil or o[name] == nil and name ~= "login" then
         fail("unknown or incomplete script argument: " .. a)
      end
      o[name] = value
      i = i + 1
   end
   o.users = tonumber(o.users)
   o.bet = tonumber(o.bet)
   o.mode = tonumber(o.mode)
   o.timeout = tonumber(o.timeout)
   if not o.users or o.users < 1 or o.users % 1 ~= 0 then fail("users must be a positive integer") end
   if not o.bet then fail("bet must be a number") end
   if not o.mode or o.mode % 1 ~= 0 then fail("mode must be an integer") end
   if not o.timeout or o.timeout < 1 then fail("login timeout must be >= 1 second") end
   if o.login and o.login:sub(1, 1) ~= "/" then fail("login path must start with /") end
   return o
end

local function spin_body(o)
   local body = pb_double(1, o.bet)
   if o.mode ~= 0 then body = body .. pb_key(2, 0) .. pb_varint(o.mode) end
   return body
end

local function identities(o)
   local ids = {}
   if not o.login then
      local base = tonumber(o.uid)
      for k = 1, o.users do
         local uid = o.uid
         if o.users > 1 then
            uid = base and string.format("%.0f", base + k - 1) or (o.uid .. "-" .. k)
         end
         ids[k] = { uid = uid, token = o.token }
      end
      return ids
   end
   local addr = wrk.thread.addr          -- the address this thread will load
   local login_body = pb_bytes(6, o.gt)  -- LoginReq{ field 6 = "KZ4" }
   local login_headers = { ["Content-Type"] = "application/x-protobuf", ["gt"] = o.gt }
   for k = 1, o.users do
      local status, body = http_post(addr, wrk.headers["Host"], o.login, login_headers,
                                     login_body, o.timeout)
      if not status then fail("log-in " .. o.login .. " failed: " .. body) end
      if status ~= 200 then
         fail(string.format("log-in %s answered HTTP %d: %q", o.login, status, body:sub(1, 200)))
      end
      local uid, token = decode_auth_ret(body)
      if not uid then fail("log-in " .. o.login .. ": " .. token) end
      ids[k] = { uid = uid, token = token }
   end
   return ids
end

---------------------------------------------------------------------------
-- wrk hooks
---------------------------------------------------------------------------

function init(args)
   local o = options(args)
   local body = spin_body(o)
   local ids = identities(o)

   wrk.method = "POST"
   wrk.body = body
   wrk.headers["Content-Type"] = "application/x-protobuf"
   wrk.headers["gt"] = o.gt

   if #ids == 1 then
      -- Static request: wrk formats it once after init() and reuses it.
      wrk.headers["uid"] = ids[1].uid
      wrk.headers["token"] = ids[1].token
      return
   end

   local reqs = {}
   for k, id in ipairs(ids) do
      local h = {}
      for name, value in pairs(wrk.headers) do h[name] = value end
      h["uid"] = id.uid
      h["token"] = id.token
      reqs[k] = wrk.format("POST", wrk.path, h, body)
   end
   local n, k = #reqs, 0
   request = function()
      k = k % n + 1
      return reqs[k]
   end
end

function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      "SPIN_RESULT requests=%d duration_us=%d rps=%.1f p50_us=%d p90_us=%d p99_us=%d max_us=%d" ..
      " connect=%d read=%d write=%d status=%d timeout=%d\n",
      summary.requests, summary.duration, summary.requests / (summary.duration / 1e6),
      latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
      e.connect, e.read, e.write, e.status, e.timeout))
end

-- For checking the helpers offline. A global, not a return
-- value: wrk's main Lua state must keep an empty stack after loading the script.
spin_internals = {
   pb_varint = pb_varint, pb_read_varint = pb_read_varint, pb_fields = pb_fields,
   pb_double = pb_double, pb_bytes = pb_bytes, decode_auth_ret = decode_auth_ret,
   spin_body = spin_body, http_body = http_body,
}
