#pragma once

#include "pb/slot/slot.pb.h"

#include "lib/utils/utils.h"

namespace kz4::method {

// Plays one spin for the player named by the uid, gt and token headers.
slot::SpinRet Spin(const utils::Header& header, const slot::SpinReq& req);

}  // namespace kz4::method
