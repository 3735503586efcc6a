#include "src/KZ4/method/spin.h"

#include <algorithm>
#include <cmath>

#include "pb/slotLogic/spin_logic.pb.h"

#include "lib/game/logic/slot_registry.h"
#include "src/KZ4/method/handle/spin_engine.h"
#include "src/KZ4/method/internal.h"
#include "src/KZ4/metrics/metrics.h"

namespace kz4::method {

namespace dbo = game::dbo;
namespace logic = game::logic;
using core::flog::Log;

namespace {

// Whether booking a spin that costs cost and wins win keeps every amount of rec finite: the
// balance that pays (as the booking below chooses it), both balances together as the reply
// reports them, and the two counters. A bet has no upper bound, so a large one can overflow any
// of them; infinity, and the NaN that follows it, would then stay in the record for good.
bool bookable(const logic::Slot& rec, double cost, double win) {
    double real = dbo::Get(rec.RealBalance);
    double balance = dbo::Get(rec.Balance);
    (real >= cost ? real : balance) += win - cost;
    return std::isfinite(cost) && std::isfinite(win) && std::isfinite(real + balance) &&
           std::isfinite(dbo::Get(rec.SpinBalance) + cost) &&
           std::isfinite(dbo::Get(rec.WinBalance) + (win > 0 ? win : 0));
}

// The order id of a spin of rec (held): the uid and the millisecond, moved on past the record's
// latest so that one player's order ids strictly increase however quickly the spins come.
std::string nextOrderId(logic::Slot& rec, std::string_view uid) {
    const int64_t ms = std::max(utils::NowUnixMillis(), rec.LastOrderMillis + 1);
    rec.LastOrderMillis = ms;
    return utils::GenOrderIDAt(uid, ms);
}

slot::SpinRet spinOnce(const SpinContext& game,
                       const utils::Header& header,
                       const slot::SpinReq& req) {
    logic::Registry& players = game.Players;
    const SpinHook* hook = game.Hook;
    slot::SpinRet ret;
    const std::string uid = utils::GetUid(header);
    if (uid.empty()) {
        ret.set_err(std::string(ErrNoUid));
        Log.Errorf("Spin uid error \n");
        return ret;
    }
    // The game type is not compared here: the record lives under whatever gt names.
    const std::string gt = utils::GetGameType(header);
    std::shared_ptr<logic::Slot> found = players.GetSlotWithinLimit(gt, uid);
    if (!found) {
        ret.set_err(std::string(ErrToken));  // as a fresh record's empty token would be refused
        Log.Warn(PlayerLimitLog, uid, gt);
        return ret;
    }
    logic::SlotLock held = players.LockCurrent(gt, uid, std::move(found));
    if (!held.Rec) {
        if (held.StoreFault) {
            ret.set_err(std::string(ErrBusy));  // logged by the store
            return ret;
        }
        ret.set_err(std::string(ErrToken));
        Log.Warn(PlayerLimitLog, uid, gt);
        return ret;
    }
    logic::Slot& rec = *held.Rec;
    if (!TokenMatches(rec, utils::GetToken(header))) {
        ret.set_err(std::string(ErrToken));
        Log.Warn("token error", uid, gt);
        return ret;
    }
    // A negative bet would credit its cost, and one that is not finite would turn both balances
    // into NaN for good: such a spin is refused before anything is worked out or booked.
    if (!std::isfinite(req.bet()) || req.bet() < 0) {
        ret.set_err(std::string(ErrNoUid));
        Log.Warnf("bet error %v", req.bet());
        return ret;
    }

    const int64_t freeSpCount = dbo::Get(rec.FreeSpCount);
    const int64_t fgCount = dbo::Get(rec.FgCount);
    const double storedBet = dbo::Get(rec.Bet);
    const double realBalance = dbo::Get(rec.RealBalance);
    const double balance = dbo::Get(rec.Balance);

    double bet = req.bet();
    bool purchase = false;
    if (freeSpCount > 0) {
        if (bet == storedBet) {
            purchase = true;
        } else {
            Log.Warnf("buy bet err %s %f %f", gt, bet, storedBet);
        }
    }
    double cost = bet;
    if (purchase) {
        cost = bet * BuyBonus;
    } else if (fgCount > 0) {
        // A free game costs nothing and is played at the stored bet, whatever the client sent.
        cost = 0;
        if (bet != storedBet) {
            Log.Warnf("free bet err %f %f", bet, storedBet);
            bet = storedBet;
        }
    }
    // A purchase costs BuyBonus times its bet, which overflows for a bet that does not.
    if (!std::isfinite(cost)) {
        ret.set_err(std::string(ErrNoUid));
        Log.Warnf("bet error %v", bet);
        return ret;
    }
    if (realBalance < cost && balance < cost) {
        ret.set_err(std::string(ErrBalance));
        return ret;
    }

    int64_t spinType = dbo::Get(rec.SpinType);
    if (spinType != 2) {
        if (fgCount > 0) {
            if (spinType != 3) {
                spinType = 1;
            }
        } else {
            spinType = 0;
        }
    }

    spin::SpinLogicReq in;
    in.set_bet(bet);
    in.set_mode(req.mode());
    in.set_select(static_cast<int32_t>(dbo::Get(rec.Select)));
    in.set_balance(balance);
    in.set_fgcount(static_cast<int32_t>(fgCount));
    in.set_data(std::string(dbo::Get(rec.Data)));
    in.set_stype(static_cast<int32_t>(spinType));
    in.set_ops(std::string(dbo::Get(rec.Ops)));
    in.set_istest(false);
    in.set_randomtype(2);

    // A slice above the game, when set up with one: forced draws, seeded streams.
    SpinPlan plan;
    if (hook != nullptr) {
        plan = hook->Begin(rec, gt, uid);
    }
    const int64_t select = dbo::Get(rec.Select);
    const int64_t status = dbo::Get(rec.Status);
    // What the spin drew is asked for only by a hook that hears of the booking.
    handle::SpinDrawn drawn;
    const handle::SpinDraws streams =
        plan.Draws ? handle::SpinDraws{}
                   : handle::StreamDraws(game.Random, in.ops(), in.istest(), in.randomtype());
    std::optional<spin::SpinLogicRet> result = handle::SpinLogicRealAxis(
        rec, in, plan.Reels != nullptr ? *plan.Reels : game.Reels,
        plan.Draws ? *plan.Draws : streams, plan.Booked ? &drawn : nullptr);
    if (!result) {
        ret.set_err(std::string(ErrBusy));
        Log.Errorf("dc nil");
        return ret;
    }
    const double win = result->win();
    if (!bookable(rec, cost, win)) {
        // Refused like a bet that is not finite, and nothing is booked: the choice and state the
        // drawn spin moved are put back, and a forced outcome stays queued for the next spin.
        dbo::Set(rec.Select, select);
        dbo::Set(rec.Status, status);
        ret.set_err(std::string(ErrNoUid));
        Log.Warnf("bet error %v: cost %v and win %v overflow the books", bet, cost, win);
        return ret;
    }
    // The spin type moves only once the spin is drawn, so a spin that cannot be drawn leaves
    // every field of the record as it was.
    dbo::Set(rec.SpinType, spinType);

    ret.set_spinlist(result->spinlist());
    ret.set_free(result->fgcount());
    ret.set_orderid(nextOrderId(rec, uid));
    ret.set_mul(result->mul());

    const bool saved = saveHeld(players, gt, uid, held, [&](logic::Slot& r) {
        dbo::Set(r.Data, result->data());
        dbo::Set(r.FgCount, result->fgcount());
        if (purchase) {
            dbo::Set(r.SpinType, 3);
            dbo::Add(r.FreeSpCount, -1);
        }
        // The balance that covers the cost pays it and takes the win, as one change.
        if (dbo::Get(r.RealBalance) >= cost) {
            dbo::Add(r.RealBalance, win - cost);
        } else {
            dbo::Add(r.Balance, win - cost);
        }
        dbo::Set(r.Status, result->status());
        dbo::Add(r.SpinBalance, cost);
        dbo::Add(r.SpinCount, 1);
        if (win > 0) {
            dbo::Add(r.WinBalance, win);
            dbo::Add(r.WinCount, 1);
        }
        dbo::Set(r.Bet, bet);
        ret.set_bet(static_cast<float>(bet));
        ret.set_balance(logic::GetBalance(r));
    });
    if (refuseUnsaved(players, saved)) {
        ret = slot::SpinRet();
        ret.set_err(std::string(ErrBusy));
        return ret;
    }
    if (plan.Booked) {
        plan.Booked(BookedSpin{
            .Ret = ret, .Bet = bet, .Cost = cost, .Win = win, .Drawn = drawn, .Held = &held});
    }
    if (game.Counts != nullptr) {
        game.Counts->RecordSpin(purchase      ? metrics::SpinKind::Purchase
                                : fgCount > 0 ? metrics::SpinKind::Free
                                              : metrics::SpinKind::Base,
                                cost, win);
    }
    return ret;
}

}  // namespace

slot::SpinRet Spin(const SpinContext& game, const utils::Header& header, const slot::SpinReq& req) {
    return runUntilSaved([&] { return spinOnce(game, header, req); });
}

}  // namespace kz4::method
