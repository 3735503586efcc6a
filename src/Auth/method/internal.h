#pragma once

#include <atomic>
#include <cstdint>

namespace auth::method {

// The last user id issued; the first login of a process takes 100001.
extern std::atomic<int64_t> uidDef;

}  // namespace auth::method
