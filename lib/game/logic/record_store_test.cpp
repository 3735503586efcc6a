#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/game/logic/internal.h"
#include "lib/game/logic/slot_registry.h"
#include "lib/game/store/store_testing.h"

namespace game::logic {
namespace {

namespace gdbo = game::dbo;

// A record with values a text form could lose: fractions, a huge and a negative float, texts
// with spaces and line feeds, an empty text.
void fillAwkward(Slot& rec) {
    gdbo::Set(rec.Balance, 99998.1);
    gdbo::Set(rec.RealBalance, -0.000000001);
    gdbo::Set(rec.SpinBalance, 1e300);
    gdbo::Set(rec.SpinCount, std::numeric_limits<int64_t>::min());
    gdbo::Set(rec.Data, "{\"a\": 1,\n \"b\": \"x y\"}");
    gdbo::Set(rec.Token, "tok");
}

TEST(RecordStore, EveryFieldReadsBackAsItWasSaved) {
    auto rec = Registry().New("KZ4", "1");
    fillAwkward(*rec);
    store::Fields fields = encodeFields(*rec);
    EXPECT_EQ(fields.size(), 23u);  // with the attached state, empty here
    fields.emplace_back("version", "7");
    auto back = Registry().New("KZ4", "1");
    ASSERT_TRUE(decodeFields(*back, fields).Ok());
    EXPECT_EQ(encodeFields(*back), encodeFields(*rec));
    EXPECT_EQ(gdbo::Get(back->Balance), 99998.1);
    EXPECT_EQ(gdbo::Get(back->SpinBalance), 1e300);
    EXPECT_EQ(back->dbo.version, 7);
}

TEST(RecordStore, AStoredRecordThatDoesNotDecodeSaysWhy) {
    struct Case {
        std::string Field;
        std::string Value;  // empty: the field is left out
        std::string Why;
    };

    const std::vector<Case> cases = {
        {"version", "", "no version"},
        {"version", "0", "no version"},
        {"version", "two", "no version"},
        {"balance", "", "no field balance"},
        {"balance", "plenty", "field balance is not a number"},
        {"balance", "1e5x", "field balance is not a number"},
        {"spinCount", "1.5", "field spinCount is not an integer"},
        {"FgCount", " 3", "field FgCount is not an integer"},
    };
    for (const Case& c : cases) {
        auto rec = Registry().New("KZ4", "1");
        store::Fields fields = encodeFields(*rec);
        fields.emplace_back("version", "1");
        std::erase_if(fields, [&](const auto& f) { return f.first == c.Field; });
        if (!c.Value.empty()) {
            fields.emplace_back(c.Field, c.Value);
        }
        const utils::Status got = decodeFields(*rec, fields);
        EXPECT_FALSE(got.Ok()) << c.Field << "=" << c.Value;
        EXPECT_EQ(got.Error(), c.Why) << c.Field << "=" << c.Value;
    }
}

// The registry on a real store: what LockCurrent loads, what SaveUserData writes, and a save that
// another server's save overtook.
class RegistryOnStore : public testing::Test {
protected:
    void SetUp() override {
        auto opened = store::RedisStore::Open(store::Options{.Address = redis.Address()});
        ASSERT_TRUE(opened) << opened.Error();
        s = std::move(*opened);
        players = std::make_unique<Registry>(RegistryOptions{.Store = s.get(), .Clock = nullptr});
    }

    SlotLock lock(const std::string& uid) {
        return players->LockCurrent("KZ4", uid, players->GetSlot("KZ4", uid), false);
    }

    store::testing::RedisServer redis;
    std::unique_ptr<store::RedisStore> s;
    std::unique_ptr<Registry> players;  // declared after the store it uses
};

TEST_F(RegistryOnStore, SavesGoToTheStoreAndALostRaceIsAConflict) {
    EXPECT_EQ(players->NextUid(), 100001);
    {
        SlotLock held = lock("s1");
        ASSERT_TRUE(held.Rec);
        EXPECT_EQ(gdbo::Get(held.Rec->Balance), 100000);  // nothing stored: a fresh record
        gdbo::Set(held.Rec->Token, "t");
        gdbo::Add(held.Rec->Balance, -2);
        EXPECT_EQ(players->SaveNewRecord(held), "");
    }
    EXPECT_EQ(redis.Command({"HGET", "kz4:KZ4:{s1}", "balance"}), "99998");
    EXPECT_EQ(redis.Command({"HGET", "kz4:KZ4:{s1}", "version"}), "1");

    // Another server saves the player between this one's fetch and save.
    SlotLock held = lock("s1");
    ASSERT_TRUE(held.Rec);
    redis.Command({"HSET", "kz4:KZ4:{s1}", "balance", "50", "version", "2"});
    bool attempted = false;
    EXPECT_FALSE(players->SaveWithRetry("KZ4", "s1", held, [&](Slot& rec) {
        attempted = true;
        gdbo::Add(rec.Balance, 10);
    }));
    EXPECT_TRUE(attempted);
    EXPECT_TRUE(TakeSaveConflict());
    EXPECT_FALSE(TakeSaveConflict());  // read once
    EXPECT_EQ(redis.Command({"HGET", "kz4:KZ4:{s1}", "balance"}), "50");
    held = SlotLock();

    // The next request works on what the other server stored.
    held = lock("s1");
    ASSERT_TRUE(held.Rec);
    EXPECT_EQ(gdbo::Get(held.Rec->Balance), 50);
    EXPECT_EQ(gdbo::Get(held.Rec->Token), "t");
    gdbo::Add(held.Rec->Balance, 10);
    EXPECT_EQ(players->SaveUserData(held), "");
    EXPECT_EQ(redis.Command({"HGET", "kz4:KZ4:{s1}", "balance"}), "60");
    EXPECT_EQ(redis.Command({"HGET", "kz4:KZ4:{s1}", "version"}), "3");
}

TEST_F(RegistryOnStore, ASaveSendsWhatChangedAndNothingWhenNothingDid) {
    int saves = 0;
    s->SetObserver(store::Observer{
        .Command = [&saves](std::string_view command, store::Outcome,
                            std::chrono::nanoseconds) { saves += command == "save" ? 1 : 0; },
        .Up = nullptr,
    });
    {
        SlotLock held = lock("s4");
        EXPECT_EQ(players->SaveNewRecord(held), "");
    }
    EXPECT_EQ(saves, 1);
    SlotLock held = lock("s4");
    ASSERT_TRUE(held.Rec);
    EXPECT_EQ(players->SaveUserData(held), "");  // a read that changed nothing
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(redis.Command({"HGET", "kz4:KZ4:{s4}", "version"}), "1");

    // A field the save does not send stays as the store has it: only the balance goes.
    redis.Command({"HSET", "kz4:KZ4:{s4}", "pic", "from elsewhere"});
    gdbo::Add(held.Rec->Balance, -2);
    EXPECT_EQ(players->SaveUserData(held), "");
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(redis.Command({"HGET", "kz4:KZ4:{s4}", "balance"}), "99998");
    EXPECT_EQ(redis.Command({"HGET", "kz4:KZ4:{s4}", "pic"}), "from elsewhere");
    EXPECT_EQ(redis.Command({"HGET", "kz4:KZ4:{s4}", "version"}), "2");
    // The second save of one request sends only what changed after the first.
    gdbo::Set(held.Rec->Token, "t2");
    EXPECT_EQ(players->SaveUserData(held), "");
    EXPECT_EQ(redis.Command({"HGET", "kz4:KZ4:{s4}", "token"}), "t2");
    EXPECT_EQ(redis.Command({"HGET", "kz4:KZ4:{s4}", "version"}), "3");
}

// A save whose reply was lost is taken as stored only when the store holds exactly what it sent,
// at the next version.
TEST_F(RegistryOnStore, ALostReplyIsASaveOnlyWhenTheStoreHoldsIt) {
    {
        SlotLock held = lock("s5");
        EXPECT_EQ(players->SaveNewRecord(held), "");
    }
    SlotLock held = lock("s5");
    ASSERT_TRUE(held.Rec);
    const store::Fields sent = {{"balance", "99990"}};
    EXPECT_FALSE(savedAfterAll(*s, *held.Rec, sent));  // not stored
    redis.Command({"HSET", "kz4:KZ4:{s5}", "balance", "99990", "version", "2"});
    EXPECT_TRUE(savedAfterAll(*s, *held.Rec, sent));
    EXPECT_FALSE(savedAfterAll(*s, *held.Rec, {{"balance", "99991"}}));  // another writer's
    redis.Command({"HSET", "kz4:KZ4:{s5}", "version", "3"});
    EXPECT_FALSE(savedAfterAll(*s, *held.Rec, sent));  // and moved on since
}

TEST_F(RegistryOnStore, AFailedLoadHoldsNoRecordAndSaysSo) {
    redis.Command({"HSET", "kz4:KZ4:{s2}", "version", "1", "balance", "x"});
    SlotLock held = lock("s2");
    EXPECT_FALSE(held.Rec);
    EXPECT_TRUE(held.StoreFault);
    redis.Stop();
    held = lock("s3");
    EXPECT_FALSE(held.Rec);
    EXPECT_TRUE(held.StoreFault);
    EXPECT_EQ(players->NextUid(), 0);
}

}  // namespace
}  // namespace game::logic
