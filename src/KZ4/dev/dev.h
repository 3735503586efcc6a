#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "lib/game/logic/slot_registry.h"
#include "lib/utils/envelope.h"
#include "src/KZ4/analysis/exact.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/config/reels.h"
#include "src/KZ4/method/spin.h"

// Development controls for client developers: forced outcomes, balance and reset fixtures, the
// round history, fault injection and seeded sessions. Start-up builds one Controls when
// KZ4.Dev.Enable is true and sets up the routes with it; without one, none of this exists.
namespace kz4::dev {

// Whether a listen address ("host:port") serves only the local machine: a 127.0.0.0/8 address,
// [::1] or localhost. An empty host means all interfaces and is not loopback.
bool LoopbackListen(std::string_view listen);

// The exact figures of the reel sets a scenario search has asked about, each worked out once.
// Keyed by the set's address: one Controls serves the configuration loaded when it was built.
struct FiguresCache {
    std::mutex mu;
    std::map<std::pair<const kz4::config::AxisWeight*, bool>, kz4::analysis::SetFigures> bySet;
    std::map<const kz4::config::ReelSet*, double> Designed;  // a whole set's RTP, random choice
};

// The development controls of one server. What they keep per player (forced outcomes, history,
// armed faults, seeded streams, a reel set of their own) hangs on the player's record, so it goes
// with the record: on expiry, at the player limit and on a reset.
struct Controls {
    // players: the server's player records; sets: its loaded reel sets. Both must outlive the
    // controls.
    Controls(game::logic::Registry& players, const kz4::config::ReelSets& sets, int64_t seed = 0)
        : Players(players), Sets(sets), Seed(seed) {}

    game::logic::Registry& Players;
    const kz4::config::ReelSets& Sets;
    kz4::metrics::Metrics* Metrics = nullptr;  // counts the forced spins; null: nowhere
    // Draws a forced outcome leaves open, without a seed.
    method::handle::RandPro Pro;
    int64_t Seed = 0;  // KZ4.Dev.Seed: 0 seeds each player's streams from the clock
    FiguresCache Figures;
};

using Handler = std::function<void(const utils::Request&, utils::Response&)>;

struct Route {
    std::string_view Path;
    Handler Handle = nullptr;
    // For a route that may run long: the reply when the server has too many of its requests
    // running or waiting (see route::Route::Busy).
    Handler Busy = nullptr;
};

// The one control route read with GET (and HEAD) as well as POST: what the server was built from.
inline constexpr std::string_view VersionPath = "/kz4/dev/version";

// The control routes of c: force, balance, reset, history, fault, version and reelset under
// /kz4/dev/. c must outlive them.
std::vector<Route> Routes(Controls& c);

// The spin hook of c: the player's forced outcome or seeded streams, and the round kept in the
// player's history once booked. c must outlive it.
method::SpinHook SpinHookOf(Controls& c);

// next for JSON clients: a request with Content-Type application/json has its body read as the
// JSON form of the message `request` describes and handed to next as protobuf; next's protobuf
// reply is answered as the JSON form of `reply` (every field, defaults too). A body that is not
// that JSON reaches next as undecodable, so the route refuses it as it refuses any undecodable
// body. Other requests run next unchanged.
Handler WithJsonBodies(const google::protobuf::Descriptor& request,
                       const google::protobuf::Descriptor& reply,
                       Handler next);

// Serves a game route for a player with armed faults: an error answers the route's refusal
// (the spin's err key; an empty reply elsewhere) without running next; otherwise next runs. Then
// the delay and the drop are set on the response. Without armed faults it only runs next.
void ServeWithFaults(Controls& c, const utils::Request& r, utils::Response& w, const Handler& next);

}  // namespace kz4::dev
