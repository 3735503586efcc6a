#include "src/KZ4/controller/controller.h"

#include "pb/slot/slot.pb.h"

#include "src/KZ4/method/free_game.h"
#include "src/KZ4/method/info.h"
#include "src/KZ4/method/spin.h"

namespace kz4::controller {

void Spin(const method::SpinContext& game, const utils::Request& r, utils::Response& w) {
    // The spin reply is the only one that reports an unreadable or undecodable body. Its order id
    // starts with the uid header, which need not be valid UTF-8; such a reply has no body.
    utils::ServeProto<slot::SpinReq, slot::SpinRet>(
        r, w,
        [&game](const utils::Header& header, const slot::SpinReq& req) {
            return method::Spin(game, header, req);
        },
        [](slot::SpinRet& ret, std::string_view key) { ret.set_err(std::string(key)); },
        [](const slot::SpinRet& ret) { return utils::ValidUTF8(ret.orderid()); });
}

namespace {

// The operation op bound to the players' records, as ServeProto calls it.
template <class Req, class Ret>
auto on(game::logic::Registry& players,
        Ret (*op)(game::logic::Registry&, const utils::Header&, const Req&)) {
    return [&players, op](const utils::Header& header, const Req& req) {
        return op(players, header, req);
    };
}

}  // namespace

void GetInfo(game::logic::Registry& players, const utils::Request& r, utils::Response& w) {
    // The reply copies the uid header, which need not be valid UTF-8; such a reply has no body.
    utils::ServeProto<slot::GetInfoReq, slot::GetInfoRet>(
        r, w, on(players, method::GetInfo), [](slot::GetInfoRet&, std::string_view) {},
        [](const slot::GetInfoRet& ret) { return utils::ValidUTF8(ret.uid()); });
}

void GetFreeInfo(game::logic::Registry& players, const utils::Request& r, utils::Response& w) {
    utils::ServeProto<slot::GetFreeInfoReq, slot::GetFreeInfoRet>(r, w,
                                                                  on(players, method::GetFreeInfo));
}

void PlayerSelect(game::logic::Registry& players, const utils::Request& r, utils::Response& w) {
    utils::ServeProto<slot::PlayerSelectReq, slot::PlayerSelectRet>(
        r, w, on(players, method::PlayerSelect));
}

void BuyFree(game::logic::Registry& players, const utils::Request& r, utils::Response& w) {
    utils::ServeProto<slot::BuyFreeReq, slot::BuyFreeRet>(r, w, on(players, method::BuyFree));
}

void Heart(game::logic::Registry& players, const utils::Request& r, utils::Response& w) {
    utils::ServeProto<slot::HeartReq, slot::HeartRet>(r, w, on(players, method::Heart));
}

}  // namespace kz4::controller
