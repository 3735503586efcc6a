#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/envelope.h"

namespace game::store {
class RedisStore;
}  // namespace game::store

namespace game::logic {
class Registry;
}  // namespace game::logic

// The server's own figures for whoever runs it, in the Prometheus text format. Recording is off
// unless Enable ran at start-up (the admin listener is configured); then every hook below is one
// predictable branch and returns.
namespace kz4::metrics {

namespace detail {

// Set by Enable before serving starts and never changed while serving, so the hooks read it
// without synchronisation.
inline bool enabled = false;

void recordRequest(std::string_view route, std::string_view outcome, std::chrono::nanoseconds took);
void recordUnrouted(std::string_view outcome);
void connectionOpened();
void connectionClosed();
void recordSpin(uint8_t kind, double stake, double win);
void forcedSpin();

}  // namespace detail

// The route label of requests that match no route.
inline constexpr std::string_view OtherRoute = "other";

// Outcome labels besides a reply's err key: those a reply carries (utils::Response::Outcome), and
// the redirect, which no handler answers.
inline constexpr std::string_view OutcomeOk = utils::OutcomeOk;
inline constexpr std::string_view OutcomeEmpty = utils::OutcomeEmpty;
inline constexpr std::string_view OutcomeNotFound = utils::OutcomeNotFound;
inline constexpr std::string_view OutcomeRedirect = "redirect";

// Whether recording is on.
inline bool Enabled() {
    return detail::enabled;
}

// Registers every metric, with a request counter and a latency histogram for each route path,
// and turns recording on. Call once at start-up, before any connection is served.
void Enable(const std::vector<std::string>& routes);

// Counts one answered request of a route under its outcome ("ok", the reply's err key, "empty"
// for a reply without a body, or "not_found") and observes its handling time. A path that was
// not given to Enable counts under OtherRoute. Any task may call.
inline void RecordRequest(std::string_view route,
                          std::string_view outcome,
                          std::chrono::nanoseconds took) {
    if (Enabled()) {
        detail::recordRequest(route, outcome, took);
    }
}

// Counts one request that matched no route (outcome "not_found" or "redirect").
inline void RecordUnrouted(std::string_view outcome) {
    if (Enabled()) {
        detail::recordUnrouted(outcome);
    }
}

// Client connections open on the game address: call once when a connection is accepted and once
// when it is closed, or hold a ConnectionScope for its lifetime.
inline void ConnectionOpened() {
    if (Enabled()) {
        detail::connectionOpened();
    }
}

inline void ConnectionClosed() {
    if (Enabled()) {
        detail::connectionClosed();
    }
}

struct ConnectionScope {
    ConnectionScope() {
        ConnectionOpened();
    }

    ~ConnectionScope() {
        ConnectionClosed();
    }

    ConnectionScope(const ConnectionScope&) = delete;
    ConnectionScope& operator=(const ConnectionScope&) = delete;
};

enum class SpinKind : uint8_t { Base, Free, Purchase };

// Counts one played spin of its kind with the money it cost (stake, 0 for a free spin) and the
// money it credited (win), both in play money. Any task may call.
inline void RecordSpin(SpinKind kind, double stake, double win) {
    if (Enabled()) {
        detail::recordSpin(static_cast<uint8_t>(kind), stake, win);
    }
}

// Counts one spin whose outcome the development controls forced. Any task may call.
inline void ForcedSpin() {
    if (Enabled()) {
        detail::forcedSpin();
    }
}

// The designed return to player of the loaded reel set named reelSet, as a fraction: with the
// free-game choice drawn uniformly (total) and with each choice 1 to 5 always taken (perChoice[0]
// is choice 1).
void SetExactRtp(const std::string& reelSet, double total, const std::vector<double>& perChoice);

// Whether the game address is serving, for the health check.
void SetServing(bool serving);
bool Serving();

// Watches the player store, which must outlive serving: with recording on, its commands by
// outcome, their latency, the saves that lost a race and whether it answers become metrics; and
// the health check then also asks the store (one ping), so a balancer stops sending players to a
// server that cannot reach their records.
void WatchStore(game::store::RedisStore& store);

// Counts the live players of players, which must outlive serving.
void WatchPlayers(const game::logic::Registry& players);

// Serving, and the watched store (if any) answering a ping: the health check's answer.
bool Healthy();

// Every metric in the Prometheus text exposition format (version 0.0.4). Reads the live player
// count and the log outputs' failure counts as it runs. Empty when recording is off.
std::string Scrape();

}  // namespace kz4::metrics
