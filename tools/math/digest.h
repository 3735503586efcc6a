#pragma once

#include <string>

namespace tools::math {

// The SHA-256 of the file at path as 64 lower-case hex digits. Throws std::runtime_error when the
// file cannot be read.
std::string FileSha256(const std::string& path);

}  // namespace tools::math
