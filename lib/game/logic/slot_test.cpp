/*
 * Pins down what a record built by New holds, how its fields are labelled, and how a SlotLock
 * passes from record to record. The tests share one registry, and most build records with New
 * directly. The load test first registers its key through GetSlot, because a live key changes what
 * New and LoadData do. Lock tests probe the record's mutex with try_lock to see whether a lock was
 * really let go.
 */
#include "lib/game/logic/slot.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/game/logic/internal.h"
#include "lib/game/logic/slot_registry.h"

namespace game::logic {
namespace {

namespace gdbo = game::dbo;

// Shared by the tests here, so each test uses uids of its own: a key that one test registers would
// change what New gives another.
Registry players;

// One row of the field table: what is expected of a field beside what the record reports for it.
struct FieldCase {
    std::string_view Key;
    bool IsGL;
    std::string_view KeyOf;  // the key the record's field actually carries
    bool IsGLOf;
};

TEST(Slot, NewRecordHoldsEveryFieldWithItsInitialValue) {
    std::shared_ptr<Slot> rec = players.New("KZ4", "100001");
    const Slot& s = *rec;
    EXPECT_EQ(s.dbo.GameType, "KZ4");
    EXPECT_EQ(s.dbo.Uid, "100001");
    EXPECT_EQ(GetGameType(s), "KZ4");

    EXPECT_EQ(gdbo::Get(s.Balance), 100000);
    EXPECT_EQ(gdbo::Get(s.Bet), 2);
    EXPECT_EQ(gdbo::Get(s.IsAddBalance), "1");
    EXPECT_EQ(GetBalance(s), 100000);
    // Looping over pointers lets a failure name the field by its own key.
    for (const gdbo::DboFloat* f : {&s.RealBalance, &s.SpinBalance, &s.WinBalance}) {
        EXPECT_EQ(gdbo::Get(*f), 0) << gdbo::Key(*f);
    }
    for (const gdbo::DboInt* f : {&s.FreeSpCount, &s.SpinCount, &s.WinCount, &s.FgCount, &s.Select,
                                  &s.Status, &s.SpinType, &s.Idx}) {
        EXPECT_EQ(gdbo::Get(*f), 0) << gdbo::Key(*f);
    }
    for (const gdbo::DboString* f :
         {&s.Ops, &s.Opid, &s.OpToken, &s.Token, &s.Pic, &s.Data, &s.OrderID, &s.DCFree}) {
        EXPECT_EQ(gdbo::Get(*f), "") << gdbo::Key(*f);
    }
}

TEST(Slot, FieldsCarryTheirKeyGroupAndOwner) {
    std::shared_ptr<Slot> rec = players.New("KZ4", "100002");
    const Slot& s = *rec;
    auto row = [](std::string_view key, bool isGL, const auto& f) {
        return FieldCase{key, isGL, gdbo::Key(f), gdbo::IsGL(f)};
    };
    // Keys are compared exactly, case included: OpToken is stored as "optoken", while FgCount
    // keeps its capital.
    const FieldCase cases[] = {
        row("balance", false, s.Balance),
        row("bet", false, s.Bet),
        row("freeSpCount", false, s.FreeSpCount),
        row("realBalance", true, s.RealBalance),
        row("ops", true, s.Ops),
        row("opid", true, s.Opid),
        row("isAddBalance", false, s.IsAddBalance),
        row("spinBalance", true, s.SpinBalance),
        row("spinCount", true, s.SpinCount),
        row("winBalance", true, s.WinBalance),
        row("winCount", true, s.WinCount),
        row("optoken", true, s.OpToken),
        row("token", true, s.Token),
        row("pic", false, s.Pic),
        row("FgCount", false, s.FgCount),
        row("Select", false, s.Select),
        row("Data", false, s.Data),
        row("Status", false, s.Status),
        row("OrderID", false, s.OrderID),
        row("SpinType", false, s.SpinType),
        row("Idx", false, s.Idx),
        row("DCFree", false, s.DCFree),
    };
    for (const FieldCase& c : cases) {
        EXPECT_EQ(c.KeyOf, c.Key);
        EXPECT_EQ(c.IsGLOf, c.IsGL) << c.Key;
    }
}

TEST(Slot, LoadDataCreatesNothingWhenTheKeyIsRegistered) {
    std::shared_ptr<Slot> live = players.GetSlot("KZ4", "load-registered");
    std::shared_ptr<Slot> second = players.New("KZ4", "load-registered");
    EXPECT_EQ(gdbo::Key(second->Balance), "");
    // The zero shows that no initial values were loaded; a loaded record would have 100000 here.
    EXPECT_EQ(gdbo::Get(second->Balance), 0);
    EXPECT_FALSE(players.LoadData(*second));
    EXPECT_EQ(gdbo::Get(live->Balance), 100000);
}

TEST(SlotLock, AssigningAnotherLockUnlocksTheFirstRecord) {
    std::shared_ptr<Slot> a = players.New("KZ4", "lock-a");
    std::shared_ptr<Slot> b = players.New("KZ4", "lock-b");
    SlotLock held = LockSlot(a);
    EXPECT_FALSE(a->mu.try_lock());
    // The right-hand side locks b before the assignment lets go of a, so both are held for a
    // moment.
    held = LockSlot(b);
    ASSERT_TRUE(a->mu.try_lock());
    // A successful try_lock took the mutex, so it is given back before the record is destroyed.
    a->mu.unlock();
    EXPECT_EQ(held.Rec, b);
    EXPECT_TRUE(held.Held.owns_lock());
    // Assigning an empty lock releases the record before the end of the scope.
    held = SlotLock();
    ASSERT_TRUE(b->mu.try_lock());
    b->mu.unlock();
}

TEST(Slot, HooksSucceedOnTheHeldRecord) {
    SlotLock held = LockSlot(players.New("KZ4", "hooks"));
    EXPECT_EQ(players.SaveUserData(held), "");
    EXPECT_EQ(Heart(held), 0);
}

}  // namespace
}  // namespace game::logic
