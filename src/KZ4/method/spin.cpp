#include "src/KZ4/method/spin.h"

namespace kz4::method {

slot::SpinRet Spin(const utils::Header& /*header*/, const slot::SpinReq& /*req*/) {
    return {};
}

}  // namespace kz4::method
