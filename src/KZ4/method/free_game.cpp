#include "src/KZ4/method/free_game.h"

namespace kz4::method {

slot::BuyFreeRet BuyFree(const utils::Header& /*header*/, const slot::BuyFreeReq& /*req*/) {
    return {};
}

slot::PlayerSelectRet PlayerSelect(const utils::Header& /*header*/,
                                   const slot::PlayerSelectReq& /*req*/) {
    return {};
}

}  // namespace kz4::method
