#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "pb/slot/slot.pb.h"

#include "conf/conf.h"
#include "lib/utils/envelope.h"
#include "src/KZ4/method/handle/spin_engine.h"

// Development controls for client developers: forced outcomes, balance and reset fixtures, the
// round history, fault injection and seeded sessions. Everything here runs only when
// KZ4.Dev.Enable is true; the routes exist only then.
namespace kz4::dev {

// Whether development controls are on. A start-up value, so the spin path pays one predictable
// branch for it.
inline bool Enabled() {
    return conf::Config.KZ4.Dev.Enable;
}

// Whether a listen address ("host:port") serves only the local machine: a 127.0.0.0/8 address,
// [::1] or localhost. An empty host means all interfaces and is not loopback.
bool LoopbackListen(std::string_view listen);

struct PlayerState;

// The development controls' part in one spin, from BeginSpin to EndSpin.
struct SpinControl {
    std::shared_ptr<PlayerState> Player;
    std::optional<method::handle::SpinDraws> Draws;  // forced or seeded draws; none: the streams
    bool Forced = false;                             // Draws replay a forced outcome
};

// The draws for the player's next spin: the forced outcome at the head of the player's queue,
// else the player's seeded streams when KZ4.Dev.Seed is set, else none. Expects the record of
// gt + uid locked by the caller (forced outcomes are consumed in EndSpin, under the same lock).
SpinControl BeginSpin(std::string_view gt, std::string_view uid);

// After the spin is booked: drops the forced outcome it used and keeps the round in the player's
// history (the newest 50). bet, cost and win are the spin's, in play money.
void EndSpin(
    const SpinControl& control, const slot::SpinRet& ret, double bet, double cost, double win);

using Handler = void (*)(const utils::Request&, utils::Response&);

// Serves a game route for a player with armed faults: an error answers the route's refusal
// (the spin's err key; an empty reply elsewhere) without running next; otherwise next runs. Then
// the delay and the drop are set on the response. Without armed faults it only runs next.
void ServeWithFaults(const utils::Request& r, utils::Response& w, Handler next);

struct Route {
    std::string_view Path;
    Handler Handle = nullptr;
    // For a route that may run long: the reply when the server has too many of its requests
    // running or waiting (see route::Route::Busy).
    Handler Busy = nullptr;
};

// The control routes: force, balance, reset, history and fault under /kz4/dev/.
std::span<const Route> Routes();

}  // namespace kz4::dev
