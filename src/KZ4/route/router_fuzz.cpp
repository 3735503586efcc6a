// One player's requests with any bodies, through the router as the server dispatches them, with
// the development controls on: a sequence of game and control routes whose bodies are either raw
// bytes or messages with chosen values (bets, counts, balances and choices from the edges of their
// ranges, forced outcomes). No fault escapes and every reply is written.
//
// The oracle is the player's ledger. After every request the balance is finite and not negative,
// and equals the ledger's start less the stakes plus the wins booked since, within the rounding
// to nine decimals that every booking makes. A balance set by /kz4/dev/balance or a record started
// again by /kz4/dev/reset starts a new ledger.
//
// Stakes and wins are read from the record's counters SpinBalance and WinBalance, not added up
// from the replies: the counters are written in the same booking as the balance by whichever path
// booked (a paid spin, a free game, the spin that opens a bought series, a spin whose reply an
// armed fault drops), while a spin's reply carries neither its cost nor its win (only the balance
// after it and the bet as a 32-bit float), so working them out from the replies would mean
// restating the pricing rules here. The replies are checked against the record instead: an
// accepted spin reports the balance the record holds.
//
// Every draw comes from the input: the first value taken (the input's last eight bytes) is the
// development controls' seed, which then gives every spin its draws from the player's seeded
// streams; the player is always the same uid, whose streams /kz4/dev/reset seeds afresh at the
// start of each input. Running an input again, in this process or another, replays it exactly.
// With KZ4_FUZZ_TRACE set, each input's ledger is printed to standard error.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "pb/dev/dev.pb.h"
#include "pb/slot/slot.pb.h"

#include "lib/game/dbo/dbo.h"
#include "lib/game/logic/slot_registry.h"
#include "src/KZ4/dev/dev.h"
#include "src/KZ4/route/route_fuzzing.h"
#include "src/KZ4/route/router.h"

namespace {

namespace dbo = game::dbo;
namespace logic = game::logic;
using kz4::route::fuzzing::Require;

constexpr const char* gameType = "KZ4";
constexpr const char* playerUid = "999999";
constexpr const char* playerToken = "fuzzplayertoken";

bool printTrace = false;  // KZ4_FUZZ_TRACE is set: print each input's ledger

enum RouteId : size_t {
    spinRoute,
    getInfoRoute,
    getFreeInfoRoute,
    playerSelectRoute,
    buyFreeRoute,
    heartRoute,
    forceRoute,
    balanceRoute,
    resetRoute,
    historyRoute,
    faultRoute,
    routeCount,
};

const char* const routePaths[routeCount] = {
    "/kz4/slot/spin",    "/kz4/slot/getInfo", "/kz4/slot/getFreeInfo", "/kz4/slot/playerSelect",
    "/kz4/slot/buyFree", "/kz4/slot/heart",   "/kz4/dev/force",        "/kz4/dev/balance",
    "/kz4/dev/reset",    "/kz4/dev/history",  "/kz4/dev/fault",
};

utils::Request post(const char* path, std::string body) {
    utils::Request r;
    r.Method = "POST";
    r.Target = path;
    r.Path = path;
    r.Body = std::move(body);
    r.Headers.Fields = {{"uid", playerUid}, {"gt", gameType}, {"token", playerToken}};
    r.RemoteAddr = "127.0.0.1";
    return r;
}

// The player's money as the record holds it: Balance plus RealBalance, and the counters.
struct Books {
    double Balance = 0;
    double Stakes = 0;  // SpinBalance: the costs of all spins
    double Wins = 0;    // WinBalance: all positive wins
};

// The fuzzed server's players.
logic::Registry& players() {
    static logic::Registry registry;
    return registry;
}

Books readBooks() {
    const logic::SlotLock held = logic::LockSlot(players().GetSlot(gameType, playerUid));
    return Books{
        .Balance = logic::GetBalance(*held.Rec),
        .Stakes = dbo::Get(held.Rec->SpinBalance),
        .Wins = dbo::Get(held.Rec->WinBalance),
    };
}

// balance = Start - stakes + wins, each booking allowed its rounding: every stored amount is
// rounded to nine decimals (half a unit of 1e-9 each for the balance and the two counters), and
// the sums carry the double's own relative error.
struct Ledger {
    double Start = 0;
    double Slack = 0;

    static double error(const Books& b) {
        return 8 * std::numeric_limits<double>::epsilon() *
               (std::fabs(b.Balance) + std::fabs(b.Stakes) + std::fabs(b.Wins));
    }

    void Restart(const Books& b) {
        Start = b.Balance + b.Stakes - b.Wins;
        Slack = error(b);
    }

    void Booked(const Books& b) {
        Slack += 1.5e-9 + error(b);
    }

    double Expected(const Books& b) const {
        return Start - b.Stakes + b.Wins;
    }

    bool Holds(const Books& b) const {
        return std::fabs(b.Balance - Expected(b)) <= Slack;
    }
};

bool sane(const Books& b) {
    return std::isfinite(b.Balance) && b.Balance >= 0 && std::isfinite(b.Stakes) && b.Stakes >= 0 &&
           std::isfinite(b.Wins) && b.Wins >= 0;
}

double pickReal(FuzzedDataProvider& in, double balance) {
    const double edges[] = {0, 1, 2, 20, -1, -0.0, 0.1, 1e-9, 4000, 1e12, 1e12 + 1, 1e200, 1e300,
                            -1e300, std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            // All in, half of it, and a purchase's price per series at all in.
                            balance, balance / 2, balance / 20};
    if (in.ConsumeBool()) {
        return in.PickValueInArray(edges);
    }
    return in.ConsumeFloatingPoint<double>();
}

std::string forceRequest(FuzzedDataProvider& in) {
    dev::ForceReq req;
    if (in.ConsumeBool()) {
        const char* const scenarios[] = {"bigwin", "trigger", "fu", "wild", "nowin", "jackpot"};
        req.set_scenario(in.PickValueInArray(scenarios));
        // Small targets only: a scenario search is bounded by time, and one cut short by the
        // clock would make the outcome depend on the machine's speed.
        const double minWin[] = {-1, 0, 0.5, 1, 2, 5, 10, 20};
        req.set_min_win_bets(in.PickValueInArray(minWin));
    } else {
        const int stops = in.ConsumeIntegralInRange<int>(4, 6);
        for (int c = 0; c < stops; ++c) {
            req.add_stops(in.ConsumeIntegralInRange<int32_t>(-1, 120));
        }
    }
    if (in.ConsumeBool()) {
        req.set_fu_prize(in.ConsumeIntegralInRange<int32_t>(-1, 100));
    }
    if (in.ConsumeBool()) {
        req.set_wild_mul(in.ConsumeIntegralInRange<int32_t>(-1, 100));
    }
    return req.SerializeAsString();
}

std::string faultRequest(FuzzedDataProvider& in) {
    const char* const errors[] = {
        "", "server.bhf", "server.bz", "server.busy", "read body error", "bogus"};
    const int32_t delays[] = {-1, 0, 1, 30000, 30001};
    dev::FaultReq req;
    req.set_count(in.ConsumeIntegralInRange<int32_t>(-1, 4));
    req.set_delay_ms(in.PickValueInArray(delays));
    req.set_jitter_ms(in.PickValueInArray(delays));
    req.set_error(in.PickValueInArray(errors));
    req.set_drop_after_booking(in.ConsumeBool());
    return req.SerializeAsString();
}

std::string messageFor(size_t route, FuzzedDataProvider& in, double balance) {
    switch (route) {
        case spinRoute: {
            slot::SpinReq req;
            req.set_bet(pickReal(in, balance));
            req.set_mode(in.ConsumeIntegral<int32_t>());
            return req.SerializeAsString();
        }
        case playerSelectRoute: {
            slot::PlayerSelectReq req;
            req.set_select(in.ConsumeIntegralInRange<int32_t>(-2, 7));
            req.set_orderid(in.ConsumeRandomLengthString(32));
            return req.SerializeAsString();
        }
        case buyFreeRoute: {
            slot::BuyFreeReq req;
            req.set_bet(pickReal(in, balance));
            req.set_count(in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-2, 3)
                                           : in.ConsumeIntegral<int64_t>());
            req.set_buybonus(in.ConsumeBool() ? 20 : pickReal(in, balance));
            return req.SerializeAsString();
        }
        case forceRoute:
            return forceRequest(in);
        case balanceRoute: {
            dev::BalanceReq req;
            req.set_balance(pickReal(in, balance));
            return req.SerializeAsString();
        }
        case faultRoute:
            return faultRequest(in);
        default:
            return {};
    }
}

// Whether the reply of a control that puts a new balance in place (a balance set, a reset)
// reports success.
bool newStart(size_t route, const std::string& body) {
    if (route == balanceRoute) {
        dev::BalanceRet ret;
        return ret.ParseFromString(body) && ret.err().empty();
    }
    if (route == resetRoute) {
        dev::ResetRet ret;
        return ret.ParseFromString(body) && ret.err().empty();
    }
    return false;
}

void traceLine(std::string& trace, const char* what, const Books& b, const Ledger& l) {
    char line[320];
    std::snprintf(line, sizeof(line),
                  "%-22s balance %.17g stakes %.17g wins %.17g expected %.17g\n", what, b.Balance,
                  b.Stakes, b.Wins, l.Expected(b));
    trace += line;
}

// A fresh record for the player with the known token, and the controls' state of the player
// (forced outcomes, history, armed faults) cleared, its streams seeded from seed.
void startPlayer(const kz4::route::Router& router, kz4::dev::Controls& controls, int64_t seed) {
    controls.Seed = seed;
    {
        const logic::SlotLock held = logic::LockSlot(players().GetNewSlot(gameType, playerUid));
        dbo::Set(held.Rec->Token, playerToken);
    }
    dev::ResetRet reset;
    Require(reset.ParseFromString(
                kz4::route::Dispatch(router, post(routePaths[resetRoute], {})).Body) &&
            reset.err().empty());
    dev::FaultReq disarm;
    dev::FaultRet disarmed;
    Require(disarmed.ParseFromString(kz4::route::Dispatch(router, post(routePaths[faultRoute],
                                                                       disarm.SerializeAsString()))
                                         .Body) &&
            disarmed.err().empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Read once, before any thread of the game is started.
    printTrace = std::getenv("KZ4_FUZZ_TRACE") != nullptr;  // NOLINT(concurrency-mt-unsafe)
    kz4::route::fuzzing::InitGame(KZ4_SOURCE_DIR "/config/kz4/rtp_90.json");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kz4::dev::Controls controls(players(), kz4::route::fuzzing::Reels());
    static const kz4::route::Router router = kz4::route::SetupRouter(kz4::route::Services{
        .Players = players(),
        .Random = kz4::route::fuzzing::Random(),
        .Reels = kz4::route::fuzzing::Reels(),
        .Controls = &controls,
        .Metrics = nullptr,
    });
    FuzzedDataProvider in(data, size);

    const int64_t seed = in.ConsumeIntegral<int64_t>();
    startPlayer(router, controls, seed == 0 ? 1 : seed);  // 0 would seed from the clock
    Books books = readBooks();
    Ledger ledger;
    ledger.Restart(books);
    std::string trace = "seed " + std::to_string(seed) + "\n";
    traceLine(trace, "start", books, ledger);

    for (int i = 0; i < 64 && in.remaining_bytes() > 0; ++i) {
        const size_t route = in.ConsumeIntegralInRange<size_t>(0, routeCount - 1);
        std::string body = in.ConsumeBool() ? in.ConsumeRandomLengthString(256)
                                            : messageFor(route, in, books.Balance);
        const utils::Response w = kz4::route::Dispatch(router, post(routePaths[route], body));
        Require(w.Status == 200);

        const Books before = books;
        books = readBooks();
        bool ok = sane(books);
        if (newStart(route, w.Body)) {
            ledger.Restart(books);
        } else {
            if (books.Balance != before.Balance || books.Stakes != before.Stakes ||
                books.Wins != before.Wins) {
                ledger.Booked(books);
            }
            ok = ok && ledger.Holds(books);
        }
        if (route == spinRoute) {
            slot::SpinRet ret;
            if (ret.ParseFromString(w.Body) && ret.err().empty()) {
                ok = ok && ret.balance() == books.Balance;
            }
        }
        traceLine(trace, (routePaths[route] + std::string(" ") + w.Outcome).c_str(), books, ledger);
        if (!ok) {
            std::fprintf(stderr, "ledger broken after request %d:\n%s", i + 1, trace.c_str());
            std::abort();
        }
    }
    if (printTrace) {
        std::fputs(trace.c_str(), stderr);
    }
    players().ResetSlot(gameType, playerUid);
    return 0;
}
