#include "src/KZ4/method/info.h"

namespace kz4::method {

slot::GetInfoRet GetInfo(const utils::Header& /*header*/, const slot::GetInfoReq& /*req*/) {
    return {};
}

slot::GetFreeInfoRet GetFreeInfo(const utils::Header& /*header*/,
                                 const slot::GetFreeInfoReq& /*req*/) {
    return {};
}

slot::HeartRet Heart(const utils::Header& /*header*/, const slot::HeartReq& /*req*/) {
    return {};
}

}  // namespace kz4::method
