#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/utils/result.h"

namespace utils {

// The SHA-256 of bytes as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

// The SHA-256 of the file at path as 64 lower-case hex digits, or why it cannot be read.
Result<std::string> FileSha256(const std::filesystem::path& path);

}  // namespace utils
