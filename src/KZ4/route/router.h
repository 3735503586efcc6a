#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/envelope.h"
#include "src/KZ4/metrics/metrics.h"
#include "src/KZ4/route/cors.h"

namespace game::logic {
class Registry;
}  // namespace game::logic

namespace kz4::method::handle {
class GameRandom;
}  // namespace kz4::method::handle

namespace kz4::dev {
struct Controls;
}  // namespace kz4::dev

namespace kz4::config {
struct ReelSets;
}  // namespace kz4::config

namespace kz4::route {

using Handler = std::function<void(const utils::Request&, utils::Response&)>;

struct Route {
    // Matched exactly. POST reaches every route; GET and HEAD only the console's (the paths under
    // /kz4/dev/console/) and /kz4/dev/version; other methods none.
    std::string Path;
    Handler Handle = nullptr;
    // Set for a route whose handler may run long (a scenario search): the server then runs it on
    // a thread of its own, never on an I/O thread, and answers with Busy instead when too many
    // such requests, in all or of one player, are running or waiting.
    Handler Busy = nullptr;
};

// The route table; requests pass the request-logging and fault-recovery layers, then
// ErrorHandler, then the route's handler.
struct Router {
    std::vector<Route> Routes;
    bool HasSlowRoutes = false;  // some route has Busy set
    // Origins whose pages may call the routes: their OPTIONS preflight on a route is answered with
    // 204, and every reply to them names the origin. Off (the default), OPTIONS is not found.
    CorsPolicy Cors;
    // KZ4.Server.Name, which the alert hook names when a handler fails.
    std::string ServerName;
    // Where answered requests and open connections are counted; null: nowhere. It must outlive
    // the router's use.
    metrics::Metrics* Metrics = nullptr;
};

// The route of a request that the server runs off its I/O threads (its Busy is set), or null.
const Route* SlowRoute(const Router& router, const utils::Request& r);

// What the routes act on, built by start-up. Everything it names outlives the router.
struct Services {
    game::logic::Registry& Players;
    method::handle::GameRandom& Random;
    const config::ReelSets& Reels;        // the spin plays the default set
    dev::Controls* Controls = nullptr;    // the development controls; null: off
    metrics::Metrics* Metrics = nullptr;  // where requests, connections and spins count; null: off
};

// The seven routes in their order: login, then the six game routes. With development controls,
// the spin plays through their hook, the game routes first pass the player's armed faults, the
// /kz4/dev/ control routes follow, and in a build with the console its page and files come last,
// the only routes GET and HEAD reach besides /kz4/dev/version.
Router SetupRouter(const Services& s);

// Runs next; a fault escaping it is logged ("服务异常: %v"), handed to the alert hook, and the
// request ends normally with whatever was written (nothing, as handlers write last): status 200,
// empty body, no content type.
void ErrorHandler(const utils::Request& r,
                  utils::Response& w,
                  const Handler& next,
                  const std::string& serverName = {});

// Answers one request as the server does: the trailing-slash redirect outside the layers,
// else the layers around the matching route or the 404 reply. Writes the request-logging line
// to standard output.
// With `handle` set, it runs in the matching route's place, inside the same layers.
utils::Response Dispatch(const Router& router,
                         const utils::Request& r,
                         const Handler& handle = nullptr);

// The request-logging line for one answered request (no line feed).
std::string AccessLine(const utils::Request& r,
                       int status,
                       std::chrono::nanoseconds took,
                       std::chrono::system_clock::time_point at);

}  // namespace kz4::route
