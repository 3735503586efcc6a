#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/envelope.h"

// The development console: a page served by the server itself that plays the game over the game
// routes and drives the development controls under /kz4/dev/. Its files are built from the
// TypeScript sources at build time and compiled into the binary, so the server needs no files
// beside it. The router registers these paths only when development controls are on.
namespace kz4::console {

// Every console path starts with this; they are the only routes read with GET.
inline constexpr std::string_view PathPrefix = "/kz4/dev/console/";

// The console's paths: the page ("/kz4/dev/console/"), its script and style, and game.json (the
// symbol names, paytable, free-spin table and the reel set's exact RTP figures).
std::vector<std::string> Paths();

// Answers GET for a console path with the file (status 200 and its content type); any other
// method or path gets the 404 reply of a path no route serves (utils::WriteNotFound). game.json
// is computed on first use and kept.
void Serve(const utils::Request& r, utils::Response& w);

}  // namespace kz4::console
