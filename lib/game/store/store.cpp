/*
 * Keeps player records as Redis hashes that expire unless fetched or saved again, and guards each
 * save with a version number. Open must come first: it proves the connection and loads the two Lua
 * scripts whose digests Fetch and Save use. Those two go through script, the other operations
 * straight to run, which borrows a pooled connection or makes one, sends a single command and puts
 * the connection back if it still works. Faults come back as outcomes, or as 0 from Next, and the
 * observer hears of each public operation and of changes between up and down.
 */
#include "lib/game/store/store.h"

#include <cerrno>
#include <charconv>
#include <ctime>

#include <hiredis/hiredis.h>

#include "lib/qel-server-core/core/flog/flog.h"

namespace game::store {

namespace {

using Clock = std::chrono::steady_clock;

// Fields, then the expiry refresh; with a live set (KEYS[2]) the record's place in it too.
constexpr std::string_view fetchSource = R"lua(
local h = redis.call('HGETALL', KEYS[1])
if #h > 0 then
  redis.call('PEXPIRE', KEYS[1], ARGV[1])
  if KEYS[2] then
    local t = redis.call('TIME')
    local now = t[1] * 1000 + math.floor(t[2] / 1000)
    redis.call('ZADD', KEYS[2], tostring(now + ARGV[1]), KEYS[1])
  end
end
return h
)lua";

// The compare-and-set: ARGV[1] the version the record was read at ('0': none), ARGV[2] the expiry
// in milliseconds, ARGV[3] the player limit, then name and value pairs. With a live set (KEYS[2]),
// a new record is refused while the limit's count of unexpired records is reached.
constexpr std::string_view saveSource = R"lua(
local v = redis.call('HGET', KEYS[1], 'version')
if (v or '0') ~= ARGV[1] then return 'conflict' end
if KEYS[2] then
  local t = redis.call('TIME')
  local now = t[1] * 1000 + math.floor(t[2] / 1000)
  if not v then
    redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', tostring(now))
    if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[3]) then return 'full' end
  end
  redis.call('ZADD', KEYS[2], tostring(now + ARGV[2]), KEYS[1])
end
redis.call('HSET', KEYS[1], 'version', tostring(tonumber(ARGV[1]) + 1), unpack(ARGV, 4))
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return 'ok'
)lua";

struct ReplyFree {
    void operator()(redisReply* r) const {
        freeReplyObject(r);
    }
};

struct ContextFree {
    void operator()(redisContext* c) const {
        redisFree(c);
    }
};

// Splits the duration into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
// 500000 us.
timeval toTimeval(std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return tv;
}

// Uses the reply's length, so values with zero bytes inside stay whole. The view is valid only
// while the reply lives.
std::string_view text(const redisReply& r) {
    return {r.str, r.len};
}

// Matches the text as run builds it, "redis ADDRESS: " followed by the server's error, hence the
// colon and space before the code.
bool isNoScript(std::string_view error) {
    return error.find(": NOSCRIPT") != std::string_view::npos;
}

// Steady clock seconds, good only for comparing with each other, not a date.
int64_t nowSecond() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch())
        .count();
}

}  // namespace

// One connection, owned either by the idle pool or by the one run call using it, since a hiredis
// context must not be used by two threads at once.
struct RedisStore::Conn {
    std::unique_ptr<redisContext, ContextFree> Ctx;
};

// A command's reply, or null with the fault's text.
struct RedisStore::Reply {
    // Null whenever Error is set, because run drops error replies. Callers must check it before
    // using the arrow.
    std::unique_ptr<redisReply, ReplyFree> R;
    std::string Error;

    const redisReply* operator->() const {
        return R.get();
    }
};

std::string_view Name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok:
            return "ok";
        case Outcome::Missing:
            return "missing";
        case Outcome::Conflict:
            return "conflict";
        case Outcome::Full:
            return "full";
        case Outcome::Fault:
            return "error";
    }
    // Reached only by a value outside the enumerators; leaving out a default lets the compiler
    // warn when a new outcome has no name.
    return "error";
}

RedisStore::RedisStore(Options options) : options_(std::move(options)) {}

// Defined here because destroying the idle pool needs the complete Conn type.
RedisStore::~RedisStore() = default;

utils::Result<std::unique_ptr<RedisStore>> RedisStore::Open(Options options) {
    std::unique_ptr<RedisStore> store(new RedisStore(std::move(options)));
    utils::Result<std::unique_ptr<Conn>> conn = store->connect();
    if (!conn) {
        return utils::Fail(conn.Error());
    }
    // Pooled at once, so the ping and the script loads below run on this same connection, each run
    // call putting it back.
    store->idle_.push_back(std::move(*conn));
    Reply pong = store->run("ping", {"PING"});
    if (!pong.R) {
        return utils::Fail(pong.Error);
    }
    for (auto [source, sha] :
         {std::pair{fetchSource, &store->fetchSha_}, std::pair{saveSource, &store->saveSha_}}) {
        Reply loaded = store->run("load", {"SCRIPT", "LOAD", std::string(source)});
        // A failed command brings its own text; a reply of an unexpected type has none, so one is
        // made up for it.
        if (!loaded.R || loaded->type != REDIS_REPLY_STRING) {
            return utils::Fail(loaded.Error.empty()
                                   ? "redis " + store->Address() + ": SCRIPT LOAD gave no digest"
                                   : loaded.Error);
        }
        *sha = std::string(text(*loaded.R));
    }
    return store;
}

// Reports the current state at once, since setUp only tells of changes and Open has already run
// commands. The observer is stored without a lock, so set it before other threads use the store.
void RedisStore::SetObserver(Observer observer) {
    observer_ = std::move(observer);
    if (observer_.Up) {
        observer_.Up(Up());
    }
}

// Prefix "p", game "KZ4" and uid "100077" give "p:KZ4:{100077}". The separators keep it apart from
// game "KZ41" with uid "00077". The 4 extra bytes are the two colons and the two braces.
std::string RedisStore::Key(std::string_view gameType, std::string_view uid) const {
    std::string key;
    key.reserve(options_.Prefix.size() + gameType.size() + uid.size() + 4);
    key.append(options_.Prefix).append(":").append(gameType).append(":{").append(uid).append("}");
    return key;
}

utils::Result<std::unique_ptr<RedisStore::Conn>> RedisStore::connect() const {
    const timeval tv = toTimeval(options_.Timeout);
    const std::string& addr = options_.Address;
    redisContext* raw = nullptr;
    if (addr.starts_with("unix:")) {
        raw = redisConnectUnixWithTimeout(addr.substr(5).c_str(), tv);
    } else {
        // The last colon splits host and port, so "::1:6379" gives host "::1" and port 6379.
        const size_t colon = addr.rfind(':');
        int port = 0;
        const char* end = addr.data() + addr.size();
        // Text after the digits, as in "6379x", stops the parse before the end. An empty or
        // overflowing port leaves the number at 0, which the range check refuses.
        if (colon == std::string::npos ||
            std::from_chars(addr.data() + colon + 1, end, port).ptr != end || port <= 0 ||
            port > 65535) {
            return utils::Fail("redis " + addr + ": not host:port or unix:PATH");
        }
        raw = redisConnectWithTimeout(addr.substr(0, colon).c_str(), port, tv);
    }
    auto conn = std::make_unique<Conn>();
    // Owned before the checks, so each failing return below frees the context too.
    conn->Ctx.reset(raw);
    if (raw == nullptr) {
        return utils::Fail("redis " + addr + ": out of memory");
    }
    // hiredis reports a failed connect through a context with err set, not through null.
    if (raw->err != 0) {
        return utils::Fail("redis " + addr + ": " + raw->errstr);
    }
    if (redisSetTimeout(raw, tv) != REDIS_OK) {
        return utils::Fail("redis " + addr + ": cannot set the command timeout");
    }
    return conn;
}

void RedisStore::setUp(bool up) {
    // The exchange lets just one of several threads that see the same change report it.
    if (up_.exchange(up, std::memory_order_relaxed) != up && observer_.Up) {
        observer_.Up(up);
    }
}

void RedisStore::report(std::string_view command, Outcome outcome, std::chrono::nanoseconds took) {
    if (observer_.Command) {
        observer_.Command(command, outcome, took);
    }
}

// Sends one command, without retrying. The lock covers only the pool, never the network wait, so
// commands run in parallel and the pool grows to the largest number that ran at once.
RedisStore::Reply RedisStore::run(std::string_view command, const std::vector<std::string>& argv) {
    std::unique_ptr<Conn> conn;
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            conn = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    Reply reply;
    if (!conn) {
        utils::Result<std::unique_ptr<Conn>> made = connect();
        if (made) {
            conn = std::move(*made);
        } else {
            reply.Error = made.Error();
        }
    }
    if (conn) {
        // Pointers with lengths let arguments hold spaces or zero bytes. They point into argv,
        // which must stay unchanged until the call returns.
        std::vector<const char*> args;
        std::vector<size_t> lens;
        args.reserve(argv.size());
        lens.reserve(argv.size());
        for (const std::string& a : argv) {
            args.push_back(a.data());
            lens.push_back(a.size());
        }
        reply.R.reset(static_cast<redisReply*>(redisCommandArgv(
            conn->Ctx.get(), static_cast<int>(args.size()), args.data(), lens.data())));
        if (!reply.R) {
            // A broken or timed-out connection may still deliver a late reply: never reuse it.
            const std::string why =
                conn->Ctx->err == REDIS_ERR_IO && errno == EAGAIN
                    ? "no answer within " + std::to_string(options_.Timeout.count()) + " ms"
                    : std::string(conn->Ctx->errstr);
            reply.Error = "redis " + options_.Address + ": " + why;
            conn.reset();
        } else if (reply->type == REDIS_REPLY_ERROR) {
            reply.Error = "redis " + options_.Address + ": " + std::string(text(*reply.R));
        }
    }
    // An error reply still leaves the connection in step, so it goes back as well.
    if (conn) {
        std::lock_guard lock(mu_);
        idle_.push_back(std::move(conn));
    }
    // Any answer, even an error, means the server is up. This must come before error replies are
    // cleared below.
    setUp(reply.R != nullptr);
    if (!reply.Error.empty() && !isNoScript(reply.Error)) {
        // One warning a second at most, whatever the rate of failing requests.
        const int64_t now = nowSecond();
        int64_t last = lastWarnSecond_.load(std::memory_order_relaxed);
        // Of several threads failing within the same second, only the one whose exchange succeeds
        // logs.
        if (last != now && lastWarnSecond_.compare_exchange_strong(last, now)) {
            core::flog::Log.Warnf("store %v: %v", command, reply.Error);
        }
    }
    if (!reply.Error.empty()) {
        reply.R.reset();
    }
    return reply;
}

// Lays out the command as EVALSHA, digest, key count, keys, arguments; the count tells Redis where
// KEYS end and ARGV begins.
RedisStore::Reply RedisStore::script(std::string_view command,
                                     const std::string& sha,
                                     std::string_view source,
                                     std::vector<std::string> keys,
                                     std::vector<std::string> args) {
    std::vector<std::string> argv;
    argv.reserve(3 + keys.size() + args.size());
    argv.emplace_back("EVALSHA");
    argv.push_back(sha);
    argv.push_back(std::to_string(keys.size()));
    for (std::string& k : keys) {
        argv.push_back(std::move(k));
    }
    for (std::string& a : args) {
        argv.push_back(std::move(a));
    }
    Reply r = run(command, argv);
    if (!r.R && isNoScript(r.Error)) {
        // A store restarted since start-up has forgotten the scripts: send the source, which
        // loads it again for the next call.
        argv[0] = "EVAL";
        // EVAL takes the source where EVALSHA takes the digest, so the rest of argv serves
        // unchanged. Nothing is applied twice, as a NOSCRIPT answer means the script did not run.
        argv[1] = std::string(source);
        r = run(command, argv);
    }
    return r;
}

// A hit also renews the record's expiry, and with trackLive its place in the live set. A missing
// key changes nothing.
Fetched RedisStore::Fetch(std::string_view gameType, std::string_view uid, bool trackLive) {
    const auto start = Clock::now();
    std::vector<std::string> keys{Key(gameType, uid)};
    if (trackLive) {
        keys.push_back(options_.Prefix + ":live");
    }
    Reply r = script("fetch", fetchSha_, fetchSource, std::move(keys),
                     {std::to_string(std::chrono::milliseconds(RecordTtl).count())});
    Fetched out;
    if (!r.R || r->type != REDIS_REPLY_ARRAY) {
        // An absent hash reads as an empty array, which is how a missing record is told from a
        // fault.
        out.Result = Outcome::Fault;
    } else if (r->elements == 0) {
        out.Result = Outcome::Missing;
    } else {
        out.Result = Outcome::Ok;
        out.Values.reserve(r->elements / 2);
        // The reply is a flat list of names and values, so 6 elements give 3 pairs. The version
        // field comes back among them.
        for (size_t i = 0; i + 1 < r->elements; i += 2) {
            out.Values.emplace_back(std::string(text(*r->element[i])),
                                    std::string(text(*r->element[i + 1])));
        }
    }
    report("fetch", out.Result, Clock::now() - start);
    return out;
}

// Saves only if the stored version still equals the given one, 0 meaning no record yet. Of two
// callers that both read version 4, the first stores 5 and the second gets Conflict. Stored fields
// that values leaves out are kept. Values must not contain "version": HSET applies pairs in order,
// so it would override the new number. After a timeout, Fault does not tell whether the save took
// effect.
Outcome RedisStore::Save(std::string_view gameType,
                         std::string_view uid,
                         int64_t version,
                         const Fields& values,
                         int64_t limit) {
    const auto start = Clock::now();
    std::vector<std::string> keys{Key(gameType, uid)};
    // A limit of zero or less passes no live set, so the script neither counts nor refuses new
    // records.
    if (limit > 0) {
        keys.push_back(options_.Prefix + ":live");
    }
    std::vector<std::string> args;
    args.reserve(3 + values.size() * 2);
    args.push_back(std::to_string(version));
    args.push_back(std::to_string(std::chrono::milliseconds(RecordTtl).count()));
    args.push_back(std::to_string(limit));
    for (const auto& [name, value] : values) {
        args.push_back(name);
        args.push_back(value);
    }
    Reply r = script("save", saveSha_, saveSource, std::move(keys), std::move(args));
    Outcome out = Outcome::Fault;
    if (r.R && r->type == REDIS_REPLY_STRING) {
        const std::string_view said = text(*r.R);
        out = said == "ok"         ? Outcome::Ok
              : said == "conflict" ? Outcome::Conflict
              : said == "full"     ? Outcome::Full
                                   : Outcome::Fault;
    }
    report("save", out, Clock::now() - start);
    return out;
}

// Only looks: unlike Fetch, it does not renew the expiry.
Outcome RedisStore::Exists(std::string_view gameType, std::string_view uid) {
    const auto start = Clock::now();
    Reply r = run("exists", {"EXISTS", Key(gameType, uid)});
    Outcome out = Outcome::Fault;
    if (r.R && r->type == REDIS_REPLY_INTEGER) {
        out = r->integer > 0 ? Outcome::Ok : Outcome::Missing;
    }
    report("exists", out, Clock::now() - start);
    return out;
}

Outcome RedisStore::Ping() {
    const auto start = Clock::now();
    Reply r = run("ping", {"PING"});
    const Outcome out = r.R ? Outcome::Ok : Outcome::Fault;
    report("ping", out, Clock::now() - start);
    return out;
}

Outcome RedisStore::Remove(std::string_view gameType, std::string_view uid) {
    const auto start = Clock::now();
    Reply r = run("remove", {"DEL", Key(gameType, uid)});
    // The deleted count is ignored, so removing an absent record is Ok too.
    const Outcome out = r.R && r->type == REDIS_REPLY_INTEGER ? Outcome::Ok : Outcome::Fault;
    report("remove", out, Clock::now() - start);
    return out;
}

// INCR starts a missing counter at 0 and returns the raised value, so the first call gives 1 and 0
// is left to mean a fault.
int64_t RedisStore::Next(std::string_view counter) {
    const auto start = Clock::now();
    Reply r = run("next", {"INCR", options_.Prefix + ":" + std::string(counter)});
    const bool ok = r.R && r->type == REDIS_REPLY_INTEGER;
    report("next", ok ? Outcome::Ok : Outcome::Fault, Clock::now() - start);
    return ok ? r->integer : 0;
}

}  // namespace game::store
