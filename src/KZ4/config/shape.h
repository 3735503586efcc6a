#pragma once

#include <cstddef>
#include <cstdint>

// The game's window and its choices: every package that draws, scores, analyses or shows a spin
// takes the shape from here.
namespace kz4::config {

// Columns a window shows, each drawn from its own stream.
inline constexpr size_t Columns = 5;

// Symbols each column of the window shows.
inline constexpr int64_t Rows = 3;

// Free-game choices, numbered 1 to Choices; reel set k of a configuration serves choice k.
inline constexpr int64_t Choices = 5;

// Reel sets of one configuration: the base game's, then one per free-game choice.
inline constexpr size_t SetsPerConfig = 1 + static_cast<size_t>(Choices);

}  // namespace kz4::config
