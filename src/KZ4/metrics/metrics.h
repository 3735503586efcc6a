#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

// The server's own figures for whoever runs it, in the Prometheus text format. Start-up builds
// one Metrics when the admin listener is configured and hands it to the parts that count; without
// one, each of them tests a null pointer and counts nothing.
namespace kz4::metrics {

// The route label of requests that match no route.
inline constexpr std::string_view OtherRoute = "other";

// Outcome labels besides a reply's err key: those a reply carries (utils::Response::Outcome), and
// the redirect, which no handler answers.
inline constexpr std::string_view OutcomeOk = utils::OutcomeOk;
inline constexpr std::string_view OutcomeEmpty = utils::OutcomeEmpty;
inline constexpr std::string_view OutcomeNotFound = utils::OutcomeNotFound;
inline constexpr std::string_view OutcomeRedirect = "redirect";

enum class SpinKind : uint8_t { Base, Free, Purchase };

// One server's metrics. Every member is safe on any task.
class Metrics {
public:
    // Registers every metric, with a request counter and a latency histogram for each route path.
    explicit Metrics(const std::vector<std::string>& routes = {});
    // Stops watching the store (see WatchStore).
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // Adds a request counter and a latency histogram for each of these route paths. Call before
    // any request is counted.
    void AddRoutes(const std::vector<std::string>& routes);

    // Counts one answered request of a route under its outcome ("ok", the reply's err key,
    // "empty" for a reply without a body, or "not_found") and observes its handling time. A path
    // that was not given to the constructor counts under OtherRoute.
    void RecordRequest(std::string_view route,
                       std::string_view outcome,
                       std::chrono::nanoseconds took);

    // Counts one request that matched no route (outcome "not_found" or "redirect").
    void RecordUnrouted(std::string_view outcome);

    // Client connections open on the game address: call once when a connection is accepted and
    // once when it is closed, or hold a ConnectionScope for its lifetime.
    void ConnectionOpened();
    void ConnectionClosed();

    // Counts one played spin of its kind with the money it cost (stake, 0 for a free spin) and
    // the money it credited (win), both in play money.
    void RecordSpin(SpinKind kind, double stake, double win);

    // Counts one spin whose outcome the development controls forced.
    void ForcedSpin();

    // The designed return to player of the loaded reel set named reelSet, as a fraction: with the
    // free-game choice drawn uniformly (total) and with each choice 1 to 5 always taken
    // (perChoice[0] is choice 1).
    void SetExactRtp(const std::string& reelSet,
                     double total,
                     const std::vector<double>& perChoice);

    // Whether the game address is serving, for the health check.
    void SetServing(bool serving);
    bool Serving() const;

    // Watches the player store, which must outlive serving: its commands by outcome, their
    // latency, the saves that lost a race and whether it answers become metrics; and the health
    // check then also asks the store (one ping), so a balancer stops sending players to a server
    // that cannot reach their records.
    void WatchStore(game::store::RedisStore& store);

    // Counts the live records of players, which must outlive serving.
    void WatchPlayers(const game::logic::Registry& players);

    // Serving, and the watched store (if any) answering a ping: the health check's answer.
    bool Healthy();

    // Every metric in the Prometheus text exposition format (version 0.0.4). Reads the live
    // player count and the log outputs' failure counts as it runs.
    std::string Scrape();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Counts a connection on m (null: nothing) for the scope's lifetime.
class ConnectionScope {
public:
    explicit ConnectionScope(Metrics* m) : m_(m) {
        if (m_ != nullptr) {
            m_->ConnectionOpened();
        }
    }

    ~ConnectionScope() {
        if (m_ != nullptr) {
            m_->ConnectionClosed();
        }
    }

    ConnectionScope(const ConnectionScope&) = delete;
    ConnectionScope& operator=(const ConnectionScope&) = delete;

private:
    Metrics* m_;
};

}  // namespace kz4::metrics
