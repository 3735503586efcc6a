#pragma once

#include "lib/utils/envelope.h"

namespace auth::controller {

// The login route's handler: decodes AuthReq, calls the login operation and writes its AuthRet
// (the operation's error value is not looked at).
void Auth(const utils::Request& r, utils::Response& w);

}  // namespace auth::controller
