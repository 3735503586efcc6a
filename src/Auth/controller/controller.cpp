#include "src/Auth/controller/controller.h"

#include <utility>

#include "pb/auth2/auth2.pb.h"

#include "src/Auth/method/auth.h"

namespace auth::controller {

void Auth(game::logic::Registry& players, const utils::Request& r, utils::Response& w) {
    utils::ServeProto<auth2::AuthReq, auth2::AuthRet>(
        r, w, [&players](const utils::Header& header, const auth2::AuthReq& req) {
            // Moved out: a structured binding's member would be returned by copy.
            auth::method::AuthResult result = auth::method::Auth(players, header, req);
            return std::move(result.Ret);
        });
}

}  // namespace auth::controller
