#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/envelope.h"
#include "src/KZ4/config/axis.h"

// The development console: a page served by the server itself that plays the game over the game
// routes and drives the development controls under /kz4/dev/. Its files are built from the
// TypeScript sources at build time and compiled into the binary, so the server needs no files
// beside it. The router registers these paths only when development controls are on.
namespace kz4::console {

// Every console path starts with this; they are the only routes read with GET.
inline constexpr std::string_view PathPrefix = "/kz4/dev/console/";

// The console's paths: the page ("/kz4/dev/console/"), its script and style, and game.json (the
// symbol names, paytable, free-spin table and the exact RTP figures of the server's reel set and
// of every loaded one).
std::vector<std::string> Paths();

// The text of game.json, made on first use from Sets and kept: the reel sets never change once
// serving, and the exact analysis takes a fraction of a second per set. One per router.
struct GameJson {
    explicit GameJson(const kz4::config::ReelSets& sets) : Sets(sets) {}

    const kz4::config::ReelSets& Sets;  // outlives the router
    std::once_flag Made;
    std::string Text;
};

// Answers GET for a console path with the file (status 200 and its content type); any other
// method or path gets the 404 reply of a path no route serves (utils::WriteNotFound). game.json
// comes from game.
void Serve(const utils::Request& r, utils::Response& w, GameJson& game);

}  // namespace kz4::console
