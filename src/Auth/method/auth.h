#pragma once

#include <string>

#include "pb/auth2/auth2.pb.h"

#include "lib/game/logic/slot_registry.h"
#include "lib/utils/utils.h"

namespace auth::method {

// The login's reply and its error indication, which a guest login never sets.
struct AuthResult {
    auth2::AuthRet Ret;
    std::string Err;  // always empty
};

// Guest login: issues the next user id (100001 first) and a fresh login token, creates the
// player's record under the request's gametype (whatever text it is, the empty one included) and
// stores the token in it. Of the request only gametype is read; the headers are not read. The
// reply's user carries only uid and gametype. Locks the new record while it stores the token;
// safe on any task.
AuthResult Auth(game::logic::Registry& players,
                const utils::Header& header,
                const auth2::AuthReq& req);

// A login token: 128 bits from the operating system's random source, written as 26 base-32
// digits 0-9a-v, most significant first. Throws std::runtime_error when the source fails.
std::string NewLoginToken();

}  // namespace auth::method
