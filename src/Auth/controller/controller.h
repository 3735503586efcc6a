#pragma once

#include "lib/game/logic/slot_registry.h"
#include "lib/utils/envelope.h"

namespace auth::controller {

// The login route's handler: decodes AuthReq, calls the login operation and writes its AuthRet
// (the operation's error value is not looked at).
void Auth(game::logic::Registry& players, const utils::Request& r, utils::Response& w);

}  // namespace auth::controller
