#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pb/slot/slot.pb.h"

// A player's ledger as the client keeps it: the server's record as the published game rules make
// it, request by request, from a fresh login on. Every reply is checked against it field by field;
// amounts are compared exactly (both sides round to nine decimals the same way).
namespace tools::bot {

// The price factor of a bought series and of its purchase spin.
inline constexpr double BuyBonus = 20;
// A fresh record's credit and stored bet.
inline constexpr double StartingBalance = 100000;
inline constexpr double StartingBet = 2;

// Free spins of a free-game choice (1 to 5); 0 for any other choice.
int64_t FreeSpinsFor(int64_t choice);

// The client's copy of the server record of one player.
struct Ledger {
    double Balance = StartingBalance;  // pays paid spins until RealBalance covers them
    double RealBalance = 0;            // takes free-game wins
    double Bet = StartingBet;          // stored bet: last played or bought
    int64_t FgCount = 0;               // free spins left
    int64_t FreeSpCount = 0;           // bought series not yet paid
    int64_t Status = 0;                // 0 none, 1 choice pending, 2 choice made
    int64_t ScatterNum = 0;            // earned choices not yet made
    int64_t Fsci = 0;                  // choice in force
    int64_t Select = 0;                // free reel set in force; -1 after a feature
    int64_t Queued = 0;                // trigger screens queued in the spin record
};

// Balance plus RealBalance, as spin and getInfo report it.
double Total(const Ledger& l);

// What one screen of a spin reply says, read from its spinList JSON.
struct Screen {
    double WinGold = 0;
    double TumbleWinGold = 0;
    double TotalWinGold = 0;
    int64_t FreeSpins = 0;
    bool IsScatter = false;
    bool IsFree = false;
};

// Reads the one screen of a spin reply's spinList ({"si":[{...}]}); nullopt when the text is not
// that.
std::optional<Screen> ParseSpinList(std::string_view json);

// The number of screens in a getFreeInfo spinList ({"si":[...]} or {"si":null}); nullopt when the
// text is not that.
std::optional<int64_t> CountScreens(std::string_view json);

// What a spin at a requested bet will do, worked out before it is sent.
struct SpinPlan {
    double Bet = 0;         // bet played: the stored bet in a free game
    double Cost = 0;        // charged: 0 in a free game, 20 × bet for a purchase spin
    bool Purchase = false;  // pays a bought series
    bool Free = false;      // plays a free spin
    bool Refused = false;   // neither balance covers the cost: "server.bz", nothing booked
};

SpinPlan PlanSpin(const Ledger& l, double requestBet);

// The credited win of a played spin: its bet-scaled win (the screen's total in a base spin, its
// own win in a free spin) over 30, rounded to nine decimals.
double CreditedWin(const SpinPlan& plan, const Screen& screen);

// Books a played spin into the ledger; returns the credited win.
double BookSpin(Ledger& l, const SpinPlan& plan, const Screen& screen);

// A reply field that disagrees with the ledger.
struct Mismatch {
    std::string Field;  // route.field, e.g. "spin.balance"
    std::string Got;
    std::string Want;
};

// Compares one spin reply with the plan and the ledger after BookSpin (or the refusal when the
// plan was refused). The screen is the reply's, already read.
std::vector<Mismatch> CheckSpin(const Ledger& l,
                                const SpinPlan& plan,
                                const slot::SpinRet& ret,
                                const std::optional<Screen>& screen);

// Whether the server takes a purchase of count series at bet: a playable bet, at least one
// series, no choice pending and no free spins left, and one balance covering count × bet × 20.
bool PurchaseAccepted(const Ledger& l, double bet, int64_t count);

// Books a purchase request (accepted or not) and checks its reply.
std::vector<Mismatch> BookBuyFree(Ledger& l,
                                  double bet,
                                  int64_t count,
                                  const slot::BuyFreeRet& ret);

// Books a free-game choice and checks its reply: "no free mode" unless a choice is pending.
std::vector<Mismatch> BookPlayerSelect(Ledger& l, int32_t choice, const slot::PlayerSelectRet& ret);

// Books getInfo's cancellation of a purchase neither balance covers, then checks its reply.
std::vector<Mismatch> BookGetInfo(Ledger& l, const std::string& uid, const slot::GetInfoRet& ret);

// Checks a getFreeInfo reply: empty before any trigger, else Balance alone, bet, status and the
// number of queued trigger screens.
std::vector<Mismatch> CheckGetFreeInfo(const Ledger& l, const slot::GetFreeInfoRet& ret);

// Checks a heartbeat reply: code 0 with its info present and empty.
std::vector<Mismatch> CheckHeart(const slot::HeartRet& ret);

// Takes the server's side after a mismatch so that one fault is reported once, not on every
// later reply. Only the fields the reply reports are taken.
void Resync(Ledger& l, const slot::SpinRet& ret);
void Resync(Ledger& l, const slot::GetInfoRet& ret);

}  // namespace tools::bot
