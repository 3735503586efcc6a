/*
 * Creates player records with their starting values, locks them for one request at a time, and
 * saves them. A new record gets its game type and uid first, since the registry look-up that
 * decides whether its fields are created is keyed by them. Operations then lock the record through
 * LockSlot and pass the resulting SlotLock to the save calls, which assert that the lock is held.
 * With a store configured both save calls go to it; otherwise records live in memory only.
 */
#include "lib/game/logic/slot.h"

#include <cassert>

#include "lib/game/logic/internal.h"

namespace game::logic {

namespace {

namespace gdbo = game::dbo;

// Keys and groups of the record's fields: true marks the game-logic group.
constexpr gdbo::FieldKey opsKey{"ops", true};
constexpr gdbo::FieldKey opidKey{"opid", true};
constexpr gdbo::FieldKey realBalanceKey{"realBalance", true};
constexpr gdbo::FieldKey spinBalanceKey{"spinBalance", true};
constexpr gdbo::FieldKey spinCountKey{"spinCount", true};
constexpr gdbo::FieldKey winBalanceKey{"winBalance", true};
constexpr gdbo::FieldKey winCountKey{"winCount", true};
constexpr gdbo::FieldKey opTokenKey{"optoken", true};
constexpr gdbo::FieldKey tokenKey{"token", true};
// Key texts double as field names in the store, case included: a stored record lacking "balance"
// fails to decode, so renaming a key cuts off records already saved.
constexpr gdbo::FieldKey balanceKey{"balance", false};
constexpr gdbo::FieldKey isAddBalanceKey{"isAddBalance", false};
constexpr gdbo::FieldKey betKey{"bet", false};
constexpr gdbo::FieldKey freeSpCountKey{"freeSpCount", false};
constexpr gdbo::FieldKey picKey{"pic", false};
constexpr gdbo::FieldKey fgCountKey{"FgCount", false};
constexpr gdbo::FieldKey selectKey{"Select", false};
constexpr gdbo::FieldKey dataKey{"Data", false};
constexpr gdbo::FieldKey statusKey{"Status", false};
constexpr gdbo::FieldKey orderIdKey{"OrderID", false};
constexpr gdbo::FieldKey spinTypeKey{"SpinType", false};
constexpr gdbo::FieldKey idxKey{"Idx", false};
constexpr gdbo::FieldKey dcFreeKey{"DCFree", false};

// Play money every new player starts with.
constexpr double startingCredit = 100000;

}  // namespace

// A defaulted move would assign Rec first, in declaration order, and could destroy the old record
// while its mutex is still locked. The self-check keeps an assignment to itself from dropping its
// own lock.
SlotLock& SlotLock::operator=(SlotLock&& other) noexcept {
    if (this != &other) {
        // Unlock before dropping the pointer: ours may be the last one keeping the mutex alive.
        Held = std::unique_lock<std::mutex>();
        Rec = std::move(other.Rec);
        Held = std::move(other.Held);
        StoreFault = other.StoreFault;
    }
    return *this;
}

SlotLock LockSlot(std::shared_ptr<Slot> rec) {
    assert(rec != nullptr);
    SlotLock held;
    // Locks through rec before the next line moves it away; afterwards rec is null.
    held.Held = std::unique_lock<std::mutex>(rec->mu);
    held.Rec = std::move(rec);
    return held;
}

// The record is not entered in the registry's map here.
std::shared_ptr<Slot> Registry::New(std::string_view gameType, std::string_view uid) {
    auto rec = std::make_shared<Slot>();
    rec->dbo.GameType = std::string(gameType);
    rec->dbo.Uid = std::string(uid);
    LoadData(*rec);
    return rec;
}

// Takes the record lock itself, so the caller must not hold it. Returns false and creates no
// fields when the map already has the key.
bool Registry::LoadData(Slot& rec) {
    std::lock_guard<std::mutex> lock(rec.mu);
    if (state_->slotMap.contains(slotKey(rec.dbo.GameType, rec.dbo.Uid))) {
        return false;
    }
    initFields(rec);
    return true;
}

void initFields(Slot& rec) {
    gdbo::Dbo& d = rec.dbo;
    // The creation order is part of the record's definition; keep it.
    rec.Ops = gdbo::NewString(d, opsKey, "");
    rec.Opid = gdbo::NewString(d, opidKey, "");
    rec.RealBalance = gdbo::NewFloat(d, realBalanceKey, 0);
    rec.SpinBalance = gdbo::NewFloat(d, spinBalanceKey, 0);
    rec.SpinCount = gdbo::NewInt(d, spinCountKey, 0);
    rec.WinBalance = gdbo::NewFloat(d, winBalanceKey, 0);
    rec.WinCount = gdbo::NewInt(d, winCountKey, 0);
    rec.OpToken = gdbo::NewString(d, opTokenKey, "");
    rec.Token = gdbo::NewString(d, tokenKey, "");
    rec.Balance = gdbo::NewFloat(d, balanceKey, 0);
    // An operator's player brings its own money; only a player without an operator (every
    // player here, Ops is still empty) receives the starting credit, marked once by IsAddBalance.
    if (gdbo::Get(rec.Ops).empty()) {
        rec.IsAddBalance = gdbo::NewString(d, isAddBalanceKey, "");
        if (gdbo::Get(rec.IsAddBalance).empty()) {
            // Balance was just created as 0, so a fresh record ends up with 100000 and the mark
            // "1".
            gdbo::Add(rec.Balance, startingCredit);
            gdbo::Set(rec.IsAddBalance, "1");
        }
    }
    rec.Bet = gdbo::NewFloat(d, betKey, 2);
    rec.FreeSpCount = gdbo::NewInt(d, freeSpCountKey, 0);
    rec.Pic = gdbo::NewString(d, picKey, "");
    rec.FgCount = gdbo::NewInt(d, fgCountKey, 0);
    rec.Select = gdbo::NewInt(d, selectKey, 0);
    rec.Data = gdbo::NewString(d, dataKey, "");
    rec.Status = gdbo::NewInt(d, statusKey, 0);
    rec.OrderID = gdbo::NewString(d, orderIdKey, "");
    rec.SpinType = gdbo::NewInt(d, spinTypeKey, 0);
    rec.Idx = gdbo::NewInt(d, idxKey, 0);
    rec.DCFree = gdbo::NewString(d, dcFreeKey, "");
}

// Returns an empty string on success, otherwise the reason for the failure.
std::string Registry::SaveUserData(const SlotLock& held) {
    assert(held.Rec != nullptr && held.Held.owns_lock());
    State& s = *state_;
    if (s.store != nullptr) {
        return saveToStore(*s.store, *held.Rec, s.slotLimit.load(std::memory_order_relaxed));
    }
    // Nothing is persisted: a save always succeeds, except when a test asks for failures.
    int pending = s.failSaves.load();
    while (pending > 0) {
        // Each failing save uses up one requested failure: with 2 pending, two saves fail and the
        // third succeeds. A lost exchange reloads pending, so concurrent saves never share a
        // failure or take the count below 0.
        if (s.failSaves.compare_exchange_weak(pending, pending - 1)) {
            return "save failed";
        }
    }
    return {};
}

// Without a store this ignores failSaves, so requested failures hit only SaveUserData.
std::string Registry::SaveNewRecord(const SlotLock& held) {
    assert(held.Rec != nullptr && held.Held.owns_lock());
    State& s = *state_;
    if (s.store != nullptr) {
        return saveToStore(*s.store, *held.Rec, s.slotLimit.load(std::memory_order_relaxed));
    }
    return {};
}

int64_t Heart(const SlotLock& held) {
    assert(held.Rec != nullptr && held.Held.owns_lock());
    (void)held;
    return 0;
}

// Adds two fields, hence the lock: 99998 and 1.5 give 99999.5.
double GetBalance(const Slot& rec) {
    return gdbo::Get(rec.Balance) + gdbo::Get(rec.RealBalance);
}

// The reference points into the record, so it is valid only while the record lives.
const std::string& GetGameType(const Slot& rec) {
    return rec.dbo.GameType;
}

}  // namespace game::logic
