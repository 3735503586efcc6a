/*
 * Answers the requests that report a player's state without playing a spin. GetInfo and
 * GetFreeInfo start with openPlayer, which hands back the locked record or nothing, and nothing
 * means an empty reply. Heart makes its own checks and does not compare the game type. GetInfo
 * works inside saveHeld because it may cancel a purchase, while GetFreeInfo only reads the record.
 */
#include "src/KZ4/method/info.h"

#include "lib/game/logic/slot_registry.h"
#include "src/KZ4/json/marshal.h"
#include "src/KZ4/method/bet_info.h"
#include "src/KZ4/method/internal.h"

namespace kz4::method {

namespace dbo = game::dbo;
namespace logic = game::logic;
using core::flog::Log;

slot::GetInfoRet GetInfo(logic::Registry& players,
                         const utils::Header& header,
                         const slot::GetInfoReq& /*req*/) {
    slot::GetInfoRet ret;
    std::optional<Player> player = openPlayer(players, header, "GetInfo uid error \n");
    if (!player) {
        return ret;
    }
    const std::string& uid = player->Uid;
    const std::string& gt = player->Gt;
    logic::SlotLock& held = player->Held;
    // The reply is filled inside the callback because saveHeld may run it again; each run
    // overwrites the fields from the record it is given.
    saveHeld(players, gt, uid, held, [&](logic::Slot& rec) {
        ret.set_rate(CurrencyRate);
        ret.set_currency(std::string(Currency));
        // A registered purchase that neither balance covers any more is cancelled.
        const int64_t bought = dbo::Get(rec.FreeSpCount);
        if (bought > 0) {
            // The price covers all registered purchases at the stored bet: bet 2, BuyBonus 20 and
            // two purchases give 80. The balances are compared separately, so 50 in each still
            // cancels both, just as a spin is paid from a single balance.
            const double price = dbo::Get(rec.Bet) * BuyBonus * static_cast<double>(bought);
            if (price > dbo::Get(rec.RealBalance) && price > dbo::Get(rec.Balance)) {
                dbo::Set(rec.FreeSpCount, 0);
            }
        }
        ret.set_uid(uid);
        ret.set_balance(logic::GetBalance(rec));
        // Filled from FgCount, the free games, not from the purchase count FreeSpCount checked
        // above.
        ret.set_freespcount(dbo::Get(rec.FgCount));
        ret.set_bet(dbo::Get(rec.Bet));
        ret.set_buybonus(BuyBonus);
        ret.set_pic(std::string(dbo::Get(rec.Pic)));
        ret.set_betinfo(std::string(BetInfo));
        ret.set_select(static_cast<int32_t>(dbo::Get(rec.Select)));
        ret.set_customdata(std::string(dbo::Get(rec.Data)));
    });
    return ret;
}

slot::GetFreeInfoRet GetFreeInfo(logic::Registry& players,
                                 const utils::Header& header,
                                 const slot::GetFreeInfoReq& /*req*/) {
    slot::GetFreeInfoRet ret;
    // The text equals GetInfo's; the caller position that openPlayer adds tells the two log lines
    // apart.
    std::optional<Player> player = openPlayer(players, header, "GetInfo uid error \n");
    if (!player) {
        return ret;
    }
    const logic::Slot& rec = *player->Held.Rec;
    const int64_t status = dbo::Get(rec.Status);
    // Without a positive status the reply is as empty as a refused one.
    if (status <= 0) {
        return ret;
    }
    json::Images images;
    images.Si = loadCustomData(dbo::Get(rec.Data)).SpinImage;
    ret.set_spinlist(json::MarshalJSON(images));
    ret.set_bet(dbo::Get(rec.Bet));
    // Balance alone, unlike getInfo and spin, which report it with RealBalance.
    ret.set_balance(dbo::Get(rec.Balance));
    ret.set_orderid(std::string(dbo::Get(rec.OrderID)));
    ret.set_status(static_cast<int32_t>(status));
    return ret;
}

slot::HeartRet Heart(logic::Registry& players,
                     const utils::Header& header,
                     const slot::HeartReq& /*req*/) {
    slot::HeartRet ret;
    ret.set_code(0);
    ret.mutable_info();  // present in every reply, even when empty
    const std::string uid = utils::GetUid(header);
    if (uid.empty()) {
        Log.Errorf("Spin uid error \n");
        return ret;
    }
    const std::string gt = utils::GetGameType(header);
    // Fetched before the token is checked, so a heartbeat with a wrong or missing token still
    // registers an unknown uid while the player limit allows it.
    std::shared_ptr<logic::Slot> found = players.GetSlotWithinLimit(gt, uid);
    if (!found) {
        Log.Warn(PlayerLimitLog, uid, gt);
        return ret;
    }
    logic::SlotLock held = players.LockCurrent(gt, uid, std::move(found));
    if (!held.Rec) {
        if (!held.StoreFault) {
            Log.Warn(PlayerLimitLog, uid, gt);
        }
        return ret;
    }
    if (!TokenMatches(*held.Rec, utils::GetToken(header))) {
        Log.Warn("token error", uid, gt);
        return ret;
    }
    ret.set_code(logic::Heart(held));
    return ret;
}

}  // namespace kz4::method
