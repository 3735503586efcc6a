#include "src/Auth/controller/controller.h"

#include "pb/auth2/auth2.pb.h"

#include "src/Auth/method/auth.h"

namespace auth::controller {

void Auth(const utils::Request& r, utils::Response& w) {
    utils::ServeProto<auth2::AuthReq, auth2::AuthRet>(
        r, w, [](const utils::Header& header, const auth2::AuthReq& req) {
            auto [ret, err] = auth::method::Auth(header, req);
            (void)err;
            return ret;
        });
}

}  // namespace auth::controller
