#include "src/KZ4/controller/controller.h"

#include "pb/slot/slot.pb.h"

#include "src/KZ4/method/free_game.h"
#include "src/KZ4/method/info.h"
#include "src/KZ4/method/spin.h"

namespace kz4::controller {

void Spin(const config::ReelSet& reels,
          const method::SpinHook* hook,
          const utils::Request& r,
          utils::Response& w) {
    // The spin reply is the only one that reports an unreadable or undecodable body. Its order id
    // starts with the uid header, which need not be valid UTF-8; such a reply has no body.
    utils::ServeProto<slot::SpinReq, slot::SpinRet>(
        r, w,
        [&reels, hook](const utils::Header& header, const slot::SpinReq& req) {
            return method::Spin(reels, header, req, hook);
        },
        [](slot::SpinRet& ret, std::string_view key) { ret.set_err(std::string(key)); },
        [](const slot::SpinRet& ret) { return utils::ValidUTF8(ret.orderid()); });
}

void GetInfo(const utils::Request& r, utils::Response& w) {
    // The reply copies the uid header, which need not be valid UTF-8; such a reply has no body.
    utils::ServeProto<slot::GetInfoReq, slot::GetInfoRet>(
        r, w, method::GetInfo, [](slot::GetInfoRet&, std::string_view) {},
        [](const slot::GetInfoRet& ret) { return utils::ValidUTF8(ret.uid()); });
}

void GetFreeInfo(const utils::Request& r, utils::Response& w) {
    utils::ServeProto<slot::GetFreeInfoReq, slot::GetFreeInfoRet>(r, w, method::GetFreeInfo);
}

void PlayerSelect(const utils::Request& r, utils::Response& w) {
    utils::ServeProto<slot::PlayerSelectReq, slot::PlayerSelectRet>(r, w, method::PlayerSelect);
}

void BuyFree(const utils::Request& r, utils::Response& w) {
    utils::ServeProto<slot::BuyFreeReq, slot::BuyFreeRet>(r, w, method::BuyFree);
}

void Heart(const utils::Request& r, utils::Response& w) {
    utils::ServeProto<slot::HeartReq, slot::HeartRet>(r, w, method::Heart);
}

}  // namespace kz4::controller
