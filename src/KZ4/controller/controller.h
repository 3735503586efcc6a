#pragma once

#include "lib/game/logic/slot_registry.h"
#include "lib/utils/envelope.h"
#include "src/KZ4/method/spin.h"

namespace kz4::controller {

// The game routes' handlers: each decodes the body as its request message, calls the operation
// of the same name on the players' records and writes the reply with status 200 as
// application/x-protobuf.
void GetInfo(game::logic::Registry& players, const utils::Request& r, utils::Response& w);
void GetFreeInfo(game::logic::Registry& players, const utils::Request& r, utils::Response& w);
void PlayerSelect(game::logic::Registry& players, const utils::Request& r, utils::Response& w);
void BuyFree(game::logic::Registry& players, const utils::Request& r, utils::Response& w);
void Heart(game::logic::Registry& players, const utils::Request& r, utils::Response& w);

// The spin route's handler: spins on what game names, which must outlive the handler.
void Spin(const method::SpinContext& game, const utils::Request& r, utils::Response& w);

}  // namespace kz4::controller
