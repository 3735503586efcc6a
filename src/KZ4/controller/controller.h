#pragma once

#include "lib/utils/envelope.h"
#include "src/KZ4/method/spin.h"

namespace kz4::controller {

// The game routes' handlers: each decodes the body as its request message, calls the operation
// of the same name and writes the reply with status 200 as application/x-protobuf.
void GetInfo(const utils::Request& r, utils::Response& w);
void GetFreeInfo(const utils::Request& r, utils::Response& w);
void PlayerSelect(const utils::Request& r, utils::Response& w);
void BuyFree(const utils::Request& r, utils::Response& w);
void Heart(const utils::Request& r, utils::Response& w);

// The spin route's handler: spins on reels, with the hook of a layer above the game (the
// development controls) when hook is not null. Both must outlive the handler.
void Spin(const config::ReelSet& reels,
          const method::SpinHook* hook,
          const utils::Request& r,
          utils::Response& w);

}  // namespace kz4::controller
