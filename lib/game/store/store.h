#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/utils/result.h"

struct redisContext;

namespace game::store {

// Where the shared player records live and how long a command may take.
struct Options {
    std::string Address;  // host:port, or unix:PATH
    std::string Prefix = "kz4";
    std::chrono::milliseconds Timeout{200};  // connecting, and each command
};

// A record's stored fields in the order they were given: name, then value.
using Fields = std::vector<std::pair<std::string, std::string>>;

enum class Outcome : uint8_t {
    Ok,
    Missing,   // no record under the key (never stored, or expired)
    Conflict,  // a save lost the race: the stored version is not the one the record was read at
    Full,      // a new record would pass the player limit
    Fault,     // the store did not answer, or answered with an error
};

// The label of an outcome in metrics and logs.
std::string_view Name(Outcome outcome);

struct Fetched {
    Outcome Result = Outcome::Fault;
    Fields Values;  // with Ok: every stored field, the version included
};

// What a store reports about itself, for metrics. Set before serving; called on the thread that
// ran the command.
struct Observer {
    std::function<void(std::string_view command, Outcome outcome, std::chrono::nanoseconds took)>
        Command;
    std::function<void(bool up)> Up;
};

// Player records in Redis (or Valkey): one hash per game type and user id, holding every field
// and the version the record was last saved at, which each save moves on by one. A record lives
// RecordTtl after its latest fetch or save. Every operation is one round trip; scripts make the
// multi-step ones atomic on the server. Safe on any thread: each command takes a connection of
// its own from a pool (made on demand, dropped after a fault, so a lost store is reconnected by
// the next command that finds it back).
class RedisStore {
public:
    // The field that holds a record's version.
    static constexpr std::string_view VersionField = "version";
    static constexpr std::chrono::seconds RecordTtl{300};

    // Connects and checks the store answers. The fault names the address.
    static utils::Result<std::unique_ptr<RedisStore>> Open(Options options);

    ~RedisStore();
    RedisStore(const RedisStore&) = delete;
    RedisStore& operator=(const RedisStore&) = delete;

    // The record's fields, refreshing its expiry: Ok, Missing or Fault. With trackLive, a found
    // record is also stamped in the live set that Save's limit counts.
    Fetched Fetch(std::string_view gameType, std::string_view uid, bool trackLive = false);

    // Writes the fields and version + 1 when the stored version is still `version` (0: no record
    // yet), in one step: Ok, Conflict or Fault. With limit > 0 a new record is refused (Full)
    // while `limit` records are live.
    Outcome Save(std::string_view gameType,
                 std::string_view uid,
                 int64_t version,
                 const Fields& values,
                 int64_t limit = 0);

    // Ok when a record is stored under the key, Missing or Fault.
    Outcome Exists(std::string_view gameType, std::string_view uid);

    // Ok when the store answers, else Fault; a lost store is reconnected here too.
    Outcome Ping();

    // Removes the record; Ok (also when there was none) or Fault.
    Outcome Remove(std::string_view gameType, std::string_view uid);

    // The next number of a counter shared by every server on the store: 1, 2, ... (0 after a
    // fault). Counters live without expiry.
    int64_t Next(std::string_view counter);

    // The record's key: PREFIX:GAMETYPE:{UID}. The braces are a hash tag, so a record and any key
    // named after it with a suffix share one slot of a Redis Cluster.
    std::string Key(std::string_view gameType, std::string_view uid) const;

    // Whether the latest command reached the store.
    bool Up() const {
        return up_.load(std::memory_order_relaxed);
    }

    const std::string& Address() const {
        return options_.Address;
    }

    void SetObserver(Observer observer);

private:
    struct Conn;
    struct Reply;

    explicit RedisStore(Options options);

    // Runs one command (argv), or a script by its digest with its source to fall back on, on a
    // pooled connection; a null reply after a fault, which is logged (one warning a second).
    Reply run(std::string_view command, const std::vector<std::string>& argv);
    Reply script(std::string_view command,
                 const std::string& sha,
                 std::string_view source,
                 std::vector<std::string> keys,
                 std::vector<std::string> args);
    utils::Result<std::unique_ptr<Conn>> connect() const;
    void report(std::string_view command, Outcome outcome, std::chrono::nanoseconds took);
    void setUp(bool up);

    const Options options_;
    std::mutex mu_;  // guards idle_
    std::vector<std::unique_ptr<Conn>> idle_;
    std::atomic<bool> up_{true};
    std::atomic<int64_t> lastWarnSecond_{0};
    Observer observer_;
    std::string fetchSha_;  // the scripts' digests, loaded at Open
    std::string saveSha_;
};

}  // namespace game::store
