#pragma once

#include "lib/utils/envelope.h"

namespace kz4::controller {

// The game routes' handlers: each decodes the body as its request message, calls the operation
// of the same name and writes the reply with status 200 as application/x-protobuf.
void Spin(const utils::Request& r, utils::Response& w);
void GetInfo(const utils::Request& r, utils::Response& w);
void GetFreeInfo(const utils::Request& r, utils::Response& w);
void PlayerSelect(const utils::Request& r, utils::Response& w);
void BuyFree(const utils::Request& r, utils::Response& w);
void Heart(const utils::Request& r, utils::Response& w);

}  // namespace kz4::controller
