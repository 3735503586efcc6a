#include "src/KZ4/method/free_game.h"

#include <cmath>

#include "lib/game/logic/slot_registry.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/json/marshal.h"
#include "src/KZ4/method/internal.h"

namespace kz4::method {

namespace dbo = game::dbo;
namespace logic = game::logic;
using core::flog::Log;

namespace {

slot::BuyFreeRet buyFreeOnce(logic::Registry& players,
                             const utils::Header& header,
                             const slot::BuyFreeReq& req) {
    slot::BuyFreeRet ret;
    std::optional<Player> player = openPlayer(players, header, "uid error \n");
    if (!player) {
        return ret;
    }
    const std::string& uid = player->Uid;
    const std::string& gt = player->Gt;
    logic::SlotLock& held = player->Held;
    ret.set_buybonus(BuyBonus);
    if (req.buybonus() != BuyBonus) {
        Log.Errorf("BuyBonus error \n");
        return ret;
    }
    // A bet below zero, not a number or infinite would become the stored bet that the purchase
    // spin and the free games are played at, taking money away or minting it: such a purchase is
    // refused like one the balances cannot cover.
    const bool betPlayable = std::isfinite(req.bet()) && req.bet() >= 0;
    const bool saved = players.SaveWithRetry(gt, uid, held, [&](logic::Slot& rec) {
        const double price = static_cast<double>(req.count()) * req.bet() * BuyBonus;
        // The stored bet is also the bet of pending free spins: a purchase while a free-game
        // choice is pending or free spins remain would move it and let the free spins play at
        // any stake for nothing. A count below 1 buys nothing and is refused for the same reason.
        const bool freeGamePending = dbo::Get(rec.Status) == 1 || dbo::Get(rec.FgCount) > 0;
        // A price that overflows (a large bet or count) is refused outright, even against a
        // balance that is itself infinite, which the comparisons below would let it pass.
        const bool accepted =
            betPlayable && req.count() >= 1 && !freeGamePending && std::isfinite(price) &&
            (dbo::Get(rec.RealBalance) >= price || dbo::Get(rec.Balance) >= price);
        if (accepted) {
            dbo::Add(rec.FreeSpCount, req.count());
            dbo::Set(rec.Bet, req.bet());
            dbo::Set(rec.SpinType, 2);
        }
        ret.set_bet(dbo::Get(rec.Bet));
        ret.set_count(dbo::Get(rec.FreeSpCount));
    });
    if (refuseUnsaved(players, saved)) {
        return slot::BuyFreeRet();
    }
    return ret;
}

slot::PlayerSelectRet playerSelectOnce(logic::Registry& players,
                                       const utils::Header& header,
                                       const slot::PlayerSelectReq& req) {
    slot::PlayerSelectRet ret;
    std::optional<Player> player = openPlayer(players, header, "uid error \n");
    if (!player) {
        return ret;
    }
    const std::string& uid = player->Uid;
    const std::string& gt = player->Gt;
    logic::SlotLock& held = player->Held;
    logic::Slot& rec = *held.Rec;
    if (dbo::Get(rec.Status) != 1) {
        ret.set_err(std::string(ErrNoFreeMode));
        return ret;
    }
    json::CustomData cd = loadCustomData(dbo::Get(rec.Data));
    // Kept on purpose: with no earned choice left the request still moves Status to 2 and
    // reports the choice already in force.
    if (cd.ScatterNum > 0) {
        dbo::Set(rec.Select, req.select());
        cd.Fsci = req.select();
        cd.ScatterNum -= 1;
        dbo::Set(rec.FgCount, kz4::config::FreeSpinsFor(cd.Fsci));
    }
    const std::string custom = std::to_string(cd.Fsci);
    dbo::Set(rec.Data, json::MarshalJSON(cd));
    dbo::Set(rec.Status, 2);
    ret.set_orderid(req.orderid());
    ret.set_select(req.select());
    ret.set_custom(custom);
    // Only the save is repeated, not the choice.
    if (refuseUnsaved(players, players.SaveWithRetry(gt, uid, held, [](logic::Slot&) {}))) {
        return slot::PlayerSelectRet();
    }
    return ret;
}

}  // namespace

slot::BuyFreeRet BuyFree(logic::Registry& players,
                         const utils::Header& header,
                         const slot::BuyFreeReq& req) {
    return runUntilSaved([&] { return buyFreeOnce(players, header, req); });
}

slot::PlayerSelectRet PlayerSelect(logic::Registry& players,
                                   const utils::Header& header,
                                   const slot::PlayerSelectReq& req) {
    return runUntilSaved([&] { return playerSelectOnce(players, header, req); });
}

}  // namespace kz4::method
