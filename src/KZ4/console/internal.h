#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kz4::console {

// One built file of the console, compiled in by the build (assets.cpp, generated).
struct Asset {
    std::string_view Path;  // below PathPrefix; "" is the page
    std::string_view ContentType;
    std::string_view Body;
};

// The built files, in the order the build listed them.
std::span<const Asset> builtAssets();

// The text of game.json for the loaded reel configuration (its first configuration).
std::string gameJson();

}  // namespace kz4::console
