// A logged-in player's requests with any bodies, through the router as the server dispatches
// them: login, then a sequence of game routes whose bodies are either raw bytes or messages with
// chosen values (bets, counts and choices from the edges of their ranges). No fault escapes, every
// reply is written, and the player's balance stays finite after any sequence.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "pb/auth2/auth2.pb.h"
#include "pb/slot/slot.pb.h"

#include "lib/game/logic/slot_registry.h"
#include "src/KZ4/route/route_fuzzing.h"
#include "src/KZ4/route/router.h"

namespace {

const char* const gameRoutes[] = {"/kz4/slot/spin",        "/kz4/slot/getInfo",
                                  "/kz4/slot/getFreeInfo", "/kz4/slot/playerSelect",
                                  "/kz4/slot/buyFree",     "/kz4/slot/heart"};

using kz4::route::fuzzing::Require;

utils::Request post(const std::string& path, std::string body, utils::Header headers = {}) {
    utils::Request r;
    r.Method = "POST";
    r.Target = path;
    r.Path = path;
    r.Body = std::move(body);
    r.Headers = std::move(headers);
    r.RemoteAddr = "127.0.0.1";
    return r;
}

double pickReal(FuzzedDataProvider& in) {
    const double edges[] = {0,
                            1,
                            2,
                            20,
                            -1,
                            0.1,
                            1e-9,
                            4000,
                            1e200,
                            1e300,
                            -1e300,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
    if (in.ConsumeBool()) {
        return in.PickValueInArray(edges);
    }
    return in.ConsumeFloatingPoint<double>();
}

std::string messageFor(size_t route, FuzzedDataProvider& in) {
    switch (route) {
        case 0: {
            slot::SpinReq req;
            req.set_bet(pickReal(in));
            req.set_mode(in.ConsumeIntegral<int32_t>());
            return req.SerializeAsString();
        }
        case 3: {
            slot::PlayerSelectReq req;
            req.set_select(in.ConsumeIntegralInRange<int32_t>(-2, 7));
            req.set_orderid(in.ConsumeRandomLengthString(32));
            return req.SerializeAsString();
        }
        case 4: {
            slot::BuyFreeReq req;
            req.set_bet(pickReal(in));
            req.set_count(in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-2, 3)
                                           : in.ConsumeIntegral<int64_t>());
            req.set_buybonus(in.ConsumeBool() ? 20 : pickReal(in));
            return req.SerializeAsString();
        }
        default:
            return {};
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kz4::route::fuzzing::InitGame();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kz4::route::Router router = kz4::route::SetupRouter();
    FuzzedDataProvider in(data, size);

    auth2::AuthReq login;
    login.set_gametype("KZ4");
    auth2::AuthRet player;
    Require(player.ParseFromString(
        kz4::route::Dispatch(router, post("/auth/auth", login.SerializeAsString())).Body));
    const std::string& uid = player.user().uid();
    utils::Header headers;
    headers.Fields = {{"uid", uid}, {"gt", "KZ4"}, {"token", player.token()}};

    for (int i = 0; i < 64 && in.remaining_bytes() > 0; ++i) {
        const size_t route = in.ConsumeIntegralInRange<size_t>(0, std::size(gameRoutes) - 1);
        std::string body =
            in.ConsumeBool() ? in.ConsumeRandomLengthString(256) : messageFor(route, in);
        const utils::Response w =
            kz4::route::Dispatch(router, post(gameRoutes[route], body, headers));
        Require(w.Status == 200);
    }

    slot::GetInfoRet info;
    Require(info.ParseFromString(
        kz4::route::Dispatch(router, post("/kz4/slot/getInfo", {}, headers)).Body));
    Require(std::isfinite(info.balance()));
    game::logic::ResetSlot("KZ4", uid);
    return 0;
}
