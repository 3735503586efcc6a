/*
 * Keeps a client-side copy of a player's account, predicts from it what the server should answer
 * and lists every difference as a Mismatch. For a spin, PlanSpin reads the ledger first,
 * ParseSpinList reads the reply's screen, BookSpin moves the ledger, and CheckSpin then compares
 * the reply with the ledger as booked; a refused plan is checked without booking. The other Book
 * functions update and compare in one call. Resync takes over the server's figures, so that later
 * checks start from them.
 */
#include "tools/bot/ledger.h"

#include <cmath>
#include <cstdio>

#include <rapidjson/document.h>

#include "lib/utils/utils.h"

namespace tools::bot {

namespace {

// Seventeen significant digits tell any two different doubles apart, so a mismatch never prints
// the same text twice: 0.1 prints as 0.10000000000000001.
std::string text(double v) {
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

std::string text(int64_t v) {
    return std::to_string(v);
}

// Callers must pass a std::string: a bare literal would convert to bool first and print as true.
std::string text(const std::string& v) {
    return "\"" + v + "\"";
}

std::string text(bool v) {
    return v ? "true" : "false";
}

// Adds a mismatch when got differs from want. Amounts compare exactly: both sides round the same
// way, so any difference is a fault, however small.
template <class T>
void expect(std::vector<Mismatch>& out, const char* field, const T& got, const T& want) {
    // Both sides must have the same type T, hence the int64_t{...} and std::string(...) wrappers
    // at the calls. NaN equals nothing, so it is always reported.
    if (!(got == want)) {
        out.push_back({field, text(got), text(want)});
    }
}

double number(const rapidjson::Value& obj, const char* key) {
    auto it = obj.FindMember(key);
    return it != obj.MemberEnd() && it->value.IsNumber() ? it->value.GetDouble() : 0;
}

int64_t integer(const rapidjson::Value& obj, const char* key) {
    auto it = obj.FindMember(key);
    // A value written as 3.0 is not an Int64 to rapidjson and reads as 0, as a missing member
    // does.
    return it != obj.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : 0;
}

bool flag(const rapidjson::Value& obj, const char* key) {
    auto it = obj.FindMember(key);
    return it != obj.MemberEnd() && it->value.IsBool() && it->value.GetBool();
}

// The entries of a list member that may be null: nullopt when it is neither a list nor null.
std::optional<int64_t> listSize(const rapidjson::Value& obj, const char* key) {
    auto it = obj.FindMember(key);
    if (it == obj.MemberEnd() || it->value.IsNull()) {
        return 0;
    }
    if (!it->value.IsArray()) {
        return std::nullopt;
    }
    return static_cast<int64_t>(it->value.Size());
}

}  // namespace

int64_t FreeSpinsFor(int64_t choice) {
    switch (choice) {
        case 1:
            return 25;
        case 2:
            return 20;
        case 3:
            return 15;
        case 4:
            return 13;
        case 5:
            return 10;
        default:
            return 0;
    }
}

double Total(const Ledger& l) {
    return l.Balance + l.RealBalance;
}

std::optional<Screen> ParseSpinList(std::string_view json) {
    rapidjson::Document doc;
    // The length is passed because a string_view need not end in NUL.
    doc.Parse(json.data(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return std::nullopt;
    }
    auto si = doc.FindMember("si");
    // The order matters: the member must exist and be a list of exactly one entry before entry 0
    // may be touched.
    if (si == doc.MemberEnd() || !si->value.IsArray() || si->value.Size() != 1 ||
        !si->value[0].IsObject()) {
        return std::nullopt;
    }
    const rapidjson::Value& s = si->value[0];
    Screen out;
    out.WinGold = number(s, "winGold");
    out.TumbleWinGold = number(s, "tumbleWinGold");
    out.TotalWinGold = number(s, "totalWinGold");
    out.FreeSpins = integer(s, "freeSpins");
    out.IsScatter = flag(s, "isScatter");
    out.IsFree = flag(s, "isFree");
    return out;
}

std::optional<int64_t> CountScreens(std::string_view json) {
    rapidjson::Document doc;
    doc.Parse(json.data(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return std::nullopt;
    }
    return listSize(doc, "si");
}

SpinPlan PlanSpin(const Ledger& l, double requestBet) {
    SpinPlan p;
    p.Bet = requestBet;
    // Stays true even when a purchase is paid below, so such a spin costs the series price and
    // still uses up a free game.
    p.Free = l.FgCount > 0;
    // A bought series is paid by the first spin at the bet it was bought at, even in a free game.
    if (l.FreeSpCount > 0 && requestBet == l.Bet) {
        p.Purchase = true;
        p.Cost = requestBet * BuyBonus;
    } else if (p.Free) {
        // A free game is played at the ledger's bet, whatever bet the request names.
        p.Bet = l.Bet;
        p.Cost = 0;
    } else {
        p.Cost = requestBet;
    }
    // One balance must cover the cost alone. With a cost of 2 and 1.5 in each balance the spin is
    // refused, though the total is 3.
    p.Refused = l.RealBalance < p.Cost && l.Balance < p.Cost;
    return p;
}

double CreditedWin(const SpinPlan& plan, const Screen& screen) {
    // A free screen's total runs over the whole feature; its own win is the tumble win.
    const double scaled = plan.Free ? screen.TumbleWinGold : screen.TotalWinGold;
    // A paid screen with a total win of 45 credits 45 / 30 = 1.5.
    return utils::ParseFloat64(scaled / 30);
}

double BookSpin(Ledger& l, const SpinPlan& plan, const Screen& screen) {
    // The plan must come from PlanSpin on this same ledger before any change, and Refused is not
    // looked at here, so the caller must not book a refused spin.
    const double win = CreditedWin(plan, screen);
    if (plan.Free) {
        l.FgCount -= 1;
        // Counted before the end of the feature is tested, so a scatter on the last free game
        // still earns a choice. From FgCount 1, ScatterNum 0 and Queued 1 it gives ScatterNum 1
        // and Queued 2, then the end leaves Queued 1 and Status 1.
        if (screen.IsScatter) {
            l.ScatterNum += 1;
            l.Queued += 1;
        }
        if (l.FgCount == 0) {
            // The feature ends: its screen leaves the queue, and an earned choice reopens.
            l.Select = -1;
            if (l.Queued > 0) {
                l.Queued -= 1;
            }
            if (l.ScatterNum > 0) {
                l.Status = 1;
            }
        }
    } else if (screen.IsScatter) {
        l.ScatterNum += 1;
        // Outside a feature the queue starts over at this one screen, while ScatterNum adds up.
        l.Queued = 1;
        l.Status = 1;
    }
    if (plan.Purchase) {
        l.FreeSpCount -= 1;
    }
    // The balance that covers the cost pays it and takes the win, as one change.
    if (l.RealBalance >= plan.Cost) {
        // RealBalance goes first when both could pay. A free game costs 0, so its win lands here
        // even when RealBalance is 0.
        l.RealBalance = utils::ParseFloat64(l.RealBalance + (win - plan.Cost));
    } else {
        l.Balance = utils::ParseFloat64(l.Balance + (win - plan.Cost));
    }
    // PlanSpin prices later free games by this bet and matches waiting purchases against it.
    l.Bet = plan.Bet;
    return win;
}

std::vector<Mismatch> CheckSpin(const Ledger& l,
                                const SpinPlan& plan,
                                const slot::SpinRet& ret,
                                const std::optional<Screen>& screen) {
    std::vector<Mismatch> out;
    if (plan.Refused) {
        expect(out, "spin.err", ret.err(), std::string("server.bz"));
        // A refusal reports a balance of 0, not the player's money.
        expect(out, "spin.balance", ret.balance(), 0.0);
        return out;
    }
    expect(out, "spin.err", ret.err(), std::string());
    if (!screen) {
        out.push_back({"spin.spinList", text(ret.spinlist()), "one screen"});
        return out;
    }
    expect(out, "spin.balance", ret.balance(), Total(l));
    expect(out, "spin.free", int64_t{ret.free()}, l.FgCount);
    // The reply holds a float, so the expected bet is narrowed the same way; 0.1 as a double would
    // not equal 0.1 as a float.
    expect(out, "spin.bet", ret.bet(), static_cast<float>(plan.Bet));
    expect(out, "spin.isFree", screen->IsFree, plan.Free);
    if (plan.Free) {
        expect(out, "spin.freeSpins", screen->FreeSpins, l.FgCount);
    }
    // A bet of 0 has no multiplier to compare and would divide by zero.
    if (plan.Bet != 0) {
        const double scaled = plan.Free ? screen->TumbleWinGold : screen->TotalWinGold;
        expect(out, "spin.mul", ret.mul(), utils::ParseFloat64(scaled / plan.Bet));
    }
    expect(out, "spin.OrderID.empty", ret.orderid().empty(), false);
    return out;
}

bool PurchaseAccepted(const Ledger& l, double bet, int64_t count) {
    const double price = static_cast<double>(count) * bet * BuyBonus;
    // No purchase while a choice is open (Status 1) or free games remain, and one balance must
    // cover all series together. A bet of 0 is allowed and costs nothing.
    return std::isfinite(bet) && bet >= 0 && count >= 1 && l.Status != 1 && l.FgCount <= 0 &&
           (l.RealBalance >= price || l.Balance >= price);
}

std::vector<Mismatch> BookBuyFree(Ledger& l,
                                  double bet,
                                  int64_t count,
                                  const slot::BuyFreeRet& ret) {
    if (PurchaseAccepted(l, bet, count)) {
        // No money moves here: PlanSpin charges one series at a time, when its spin is played. A
        // refused purchase leaves the ledger alone, and the reply must then repeat the old bet and
        // count.
        l.FreeSpCount += count;
        l.Bet = bet;
    }
    std::vector<Mismatch> out;
    expect(out, "buyFree.bet", ret.bet(), l.Bet);
    expect(out, "buyFree.count", ret.count(), l.FreeSpCount);
    expect(out, "buyFree.buyBonus", ret.buybonus(), BuyBonus);
    return out;
}

std::vector<Mismatch> BookPlayerSelect(Ledger& l,
                                       int32_t choice,
                                       const slot::PlayerSelectRet& ret) {
    std::vector<Mismatch> out;
    if (l.Status != 1) {
        expect(out, "playerSelect.err", ret.err(), std::string("no free mode"));
        return out;
    }
    // With no scatter left, the choice still closes (Status 2) but starts no games, and the
    // reply's custom is expected to hold the earlier Fsci.
    if (l.ScatterNum > 0) {
        l.Select = choice;
        l.Fsci = choice;
        l.ScatterNum -= 1;
        l.FgCount = FreeSpinsFor(choice);
    }
    l.Status = 2;
    expect(out, "playerSelect.err", ret.err(), std::string());
    expect(out, "playerSelect.select", int64_t{ret.select()}, int64_t{choice});
    expect(out, "playerSelect.custom", ret.custom(), std::to_string(l.Fsci));
    return out;
}

std::vector<Mismatch> BookGetInfo(Ledger& l, const std::string& uid, const slot::GetInfoRet& ret) {
    if (l.FreeSpCount > 0) {
        const double price = l.Bet * BuyBonus * static_cast<double>(l.FreeSpCount);
        // If neither balance covers all waiting series, all are dropped, not just those out of
        // reach. This precedes the comparisons and alters what later spins cost.
        if (price > l.RealBalance && price > l.Balance) {
            l.FreeSpCount = 0;
        }
    }
    std::vector<Mismatch> out;
    expect(out, "getInfo.uid", ret.uid(), uid);
    expect(out, "getInfo.balance", ret.balance(), Total(l));
    // Despite its name, the reply's freeSpCount is held against the free games left, not against
    // the purchased series.
    expect(out, "getInfo.freeSpCount", ret.freespcount(), l.FgCount);
    expect(out, "getInfo.bet", ret.bet(), l.Bet);
    expect(out, "getInfo.buyBonus", ret.buybonus(), BuyBonus);
    expect(out, "getInfo.select", int64_t{ret.select()}, l.Select);
    if (ret.customdata().empty()) {
        // No spin yet: the record's fields are all at their start.
        expect(out, "getInfo.customData.scatterNum", int64_t{0}, l.ScatterNum);
        return out;
    }
    rapidjson::Document doc;
    doc.Parse(ret.customdata().data(), ret.customdata().size());
    if (doc.HasParseError() || !doc.IsObject()) {
        out.push_back({"getInfo.customData", text(ret.customdata()), "a spin record"});
        return out;
    }
    expect(out, "getInfo.customData.scatterNum", integer(doc, "scatterNum"), l.ScatterNum);
    expect(out, "getInfo.customData.fsci", integer(doc, "fsci"), l.Fsci);
    // A missing or null list counts as 0 and matches an empty queue; any other type becomes -1, so
    // it is not taken for one.
    expect(out, "getInfo.customData.spinImage", listSize(doc, "spinImage").value_or(-1), l.Queued);
    return out;
}

std::vector<Mismatch> CheckGetFreeInfo(const Ledger& l, const slot::GetFreeInfoRet& ret) {
    std::vector<Mismatch> out;
    if (l.Status <= 0) {
        // Without a feature the reply must have no field set at all, so its serialized size is 0.
        expect(out, "getFreeInfo.size", static_cast<int64_t>(ret.ByteSizeLong()), int64_t{0});
        return out;
    }
    expect(out, "getFreeInfo.status", int64_t{ret.status()}, l.Status);
    // Compared with Balance alone, whereas spin and getInfo report the sum of both balances.
    expect(out, "getFreeInfo.balance", ret.balance(), l.Balance);
    expect(out, "getFreeInfo.bet", ret.bet(), l.Bet);
    expect(out, "getFreeInfo.spinList", CountScreens(ret.spinlist()).value_or(-1), l.Queued);
    return out;
}

std::vector<Mismatch> CheckHeart(const slot::HeartRet& ret) {
    std::vector<Mismatch> out;
    expect(out, "heart.code", ret.code(), int64_t{0});
    // The info message must be present yet empty; leaving it out is a mismatch.
    expect(out, "heart.info", ret.has_info() && ret.info().ByteSizeLong() == 0, true);
    return out;
}

void Resync(Ledger& l, const slot::SpinRet& ret) {
    // A refused spin carries balance 0, and copying that would wipe out the ledger's money.
    if (!ret.err().empty()) {
        return;
    }
    l.FgCount = ret.free();
    // The reply gives only the sum, so RealBalance is kept and Balance takes the difference: a
    // reply of 105 with RealBalance 5 sets Balance to 100.
    l.Balance = ret.balance() - l.RealBalance;
}

void Resync(Ledger& l, const slot::GetInfoRet& ret) {
    l.Balance = ret.balance() - l.RealBalance;
    // Only what this reply states directly is taken over; Status, ScatterNum, Queued, Fsci and
    // FreeSpCount keep the ledger's values.
    l.FgCount = ret.freespcount();
    l.Bet = ret.bet();
    l.Select = ret.select();
}

}  // namespace tools::bot
