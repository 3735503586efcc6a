#include "lib/game/logic/slot_registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "lib/game/logic/internal.h"

namespace game::logic {
namespace {

namespace gdbo = game::dbo;

// Every fetch in this test program is stamped at one fixed instant, so the background expiry task
// (started by the first fetch, sweeping at the same instant) never drops anything; the expiry
// tests sweep explicitly at later instants.
constexpr int64_t testNow = 1'700'000'000;

// A stamp that the background task's sweep at testNow keeps (idle 250 s) while an explicit sweep
// at sweepSoon drops it (idle 350 s), and a record fetched at testNow survives (idle 100 s). The
// background sweep may run at any moment after the first fetch, so a stamp older than this would
// race with it.
constexpr int64_t staleStamp = testNow - 250;
constexpr int64_t sweepSoon = testNow + 100;

int64_t fixedClock() {
    return testNow;
}

Registry players(RegistryOptions{.Store = nullptr, .Clock = &fixedClock});

bool contains(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

TEST(SlotRegistry, ConcurrentFirstFetchesShareOneRecordAndOneExpiryTask) {
    constexpr int threads = 4;
    constexpr int keys = 200;
    std::vector<std::vector<std::shared_ptr<Slot>>> got(threads);
    std::latch start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int k = 0; k < keys; ++k) {
                got[t].push_back(players.GetSlot("KZ4", "race" + std::to_string(k)));
            }
        });
    }
    for (std::thread& th : pool) {
        th.join();
    }
    for (int k = 0; k < keys; ++k) {
        std::shared_ptr<Slot> registered = players.GetSlot("KZ4", "race" + std::to_string(k));
        for (int t = 0; t < threads; ++t) {
            ASSERT_EQ(got[t][k], registered) << "key " << k << " thread " << t;
        }
        EXPECT_EQ(gdbo::Get(registered->Balance), 100000);
        EXPECT_EQ(gdbo::Key(registered->DCFree), "DCFree");  // fully loaded
    }
    EXPECT_TRUE(players.Inner().isExpiring.load());
    EXPECT_EQ(players.Inner().expiryStarts.load(), 1);
}

TEST(SlotRegistry, SecondFetchReturnsTheSameRecordAndRestampsIt) {
    std::shared_ptr<Slot> first = players.GetSlot("KZ4", "100001");
    gdbo::Set(first->Token, "abc");
    first->fetched = 5;
    std::shared_ptr<Slot> again = players.GetNewSlot("KZ4", "100001");
    EXPECT_EQ(again, first);
    EXPECT_EQ(gdbo::Get(again->Token), "abc");
    EXPECT_EQ(again->fetched.load(), testNow);
    // The path for made-up uids builds first, then still takes (and stamps) the registered record.
    const size_t live = players.SlotCount();
    first->fetched = 5;
    EXPECT_EQ(players.NewSlotWithinLimit("KZ4", "100001"), first);
    EXPECT_EQ(first->fetched.load(), testNow);
    EXPECT_EQ(players.SlotCount(), live);
}

TEST(SlotRegistry, KeyIsGameTypeFollowedByUid) {
    std::shared_ptr<Slot> rec = players.GetSlot("KZ4", "100077");
    EXPECT_TRUE(players.HasSlot("KZ4", "100077"));
    EXPECT_TRUE(players.Inner().slotMap.contains("KZ4100077"));
    EXPECT_EQ(players.GetSlot("KZ41", "00077"), rec);
    EXPECT_TRUE(players.HasSlot("KZ410", "0077"));
    EXPECT_FALSE(players.HasSlot("KZ4", "00077"));
}

TEST(SlotRegistry, ResetSlotDropsTheRecord) {
    std::shared_ptr<Slot> old = players.GetSlot("KZ4", "reset1");
    gdbo::Set(old->Token, "tok");
    gdbo::Add(old->Balance, -500);
    players.ResetSlot("KZ4", "reset1");
    EXPECT_FALSE(players.HasSlot("KZ4", "reset1"));

    std::shared_ptr<Slot> fresh = players.GetSlot("KZ4", "reset1");
    EXPECT_NE(fresh, old);
    EXPECT_EQ(gdbo::Get(fresh->Balance), 100000);
    EXPECT_EQ(gdbo::Get(fresh->Token), "");
    EXPECT_EQ(gdbo::Get(old->Token), "tok");  // a holder of the old record keeps it intact
}

TEST(SlotExpiry, DropsOnlyRecordsIdleForMoreThan300Seconds) {
    std::shared_ptr<Slot> rec = players.GetSlot("KZ4", "idle1");
    const std::string key = "KZ4idle1";

    EXPECT_FALSE(contains(expireSweep(players.Inner(), testNow + 300), key));
    EXPECT_TRUE(players.HasSlot("KZ4", "idle1"));
    EXPECT_FALSE(players.Inner().slotMapExpTemp.contains(key));

    std::vector<std::string> dropped = expireSweep(players.Inner(), testNow + 301);
    EXPECT_TRUE(contains(dropped, key));
    EXPECT_FALSE(players.HasSlot("KZ4", "idle1"));
    EXPECT_EQ(players.Inner().slotMapExpTemp.find(key),
              testNow);  // the last fetch time is kept for a while

    expireCleanup(players.Inner(), dropped);
    EXPECT_FALSE(players.Inner().slotMapExpTemp.contains(key));

    std::shared_ptr<Slot> fresh = players.GetSlot("KZ4", "idle1");
    EXPECT_NE(fresh, rec);
    EXPECT_EQ(gdbo::Get(fresh->Balance), 100000);
}

TEST(SlotExpiry, ResetKeyHasNothingLeftToDrop) {
    players.GetSlot("KZ4", "idle2");
    players.ResetSlot("KZ4", "idle2");
    const size_t live = players.SlotCount();
    std::vector<std::string> dropped = expireSweep(players.Inner(), testNow + 1000);
    EXPECT_FALSE(contains(dropped, "KZ4idle2"));
    EXPECT_FALSE(players.Inner().slotMapExpTemp.contains("KZ4idle2"));
    // Everything else was dropped, and the count went down once per dropped record.
    EXPECT_EQ(players.SlotCount(), live - dropped.size());
    expireCleanup(players.Inner(), dropped);
}

TEST(SlotExpiry, FetchedRecordSurvivesASweepOfOlderStamps) {
    std::shared_ptr<Slot> old = players.GetSlot("KZ4", "idle3");
    old->fetched = staleStamp;
    std::shared_ptr<Slot> fresh = players.GetSlot("KZ4", "idle4");
    fresh->fetched = staleStamp;
    players.GetSlot("KZ4", "idle4");  // fetched again: stamped at testNow

    std::vector<std::string> dropped = expireSweep(players.Inner(), sweepSoon);
    EXPECT_TRUE(contains(dropped, "KZ4idle3"));
    EXPECT_FALSE(players.HasSlot("KZ4", "idle3"));
    EXPECT_FALSE(contains(dropped, "KZ4idle4"));
    EXPECT_EQ(players.GetSlot("KZ4", "idle4"), fresh);
}

// Fetches racing a sweep over the same idle records: a record a fetch returned is never dropped
// after it (it stays registered), and a fetch that lost the race gets a fresh record. A round
// only shows the race when the sweep dropped some keys and the fetches kept others, so rounds are
// played, each on keys of its own, until one did (bounded in rounds and time).
TEST(SlotExpiry, FetchesRacingASweepKeepWhatTheyGot) {
    constexpr int keys = 2000;
    constexpr int maxRounds = 200;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int rounds = 0;
    bool raced = false;
    while (!raced && rounds < maxRounds && std::chrono::steady_clock::now() < deadline) {
        const std::string prefix = "sweeprace" + std::to_string(rounds++) + "-";
        std::vector<std::shared_ptr<Slot>> planted;
        for (int k = 0; k < keys; ++k) {
            planted.push_back(players.GetSlot("KZ4", prefix + std::to_string(k)));
            planted.back()->fetched = staleStamp;
        }
        std::vector<std::shared_ptr<Slot>> got(keys);
        std::vector<std::string> dropped;
        std::latch start(2);
        std::thread sweeper([&] {
            start.arrive_and_wait();
            dropped = expireSweep(players.Inner(), sweepSoon);
        });
        start.arrive_and_wait();
        for (int k = 0; k < keys; ++k) {
            got[k] = players.GetSlot("KZ4", prefix + std::to_string(k));
        }
        sweeper.join();
        const std::unordered_set<std::string> droppedKeys(dropped.begin(), dropped.end());
        int lost = 0;
        for (int k = 0; k < keys; ++k) {
            const std::string uid = prefix + std::to_string(k);
            EXPECT_EQ(players.GetSlot("KZ4", uid), got[k]) << uid;
            if (droppedKeys.contains("KZ4" + uid)) {
                ++lost;
                EXPECT_NE(got[k], planted[k])
                    << uid << " was dropped yet its old record was served";
            } else {
                EXPECT_EQ(got[k], planted[k]) << uid;
            }
            players.ResetSlot("KZ4", uid);
        }
        expireCleanup(players.Inner(), dropped);
        if (testing::Test::HasFailure()) {
            return;
        }
        raced = lost > 0 && lost < keys;
    }
    EXPECT_TRUE(raced) << "no round of " << rounds
                       << " had the sweep drop some keys while the fetches kept others";
}

TEST(SlotLimit, FullRegistryCreatesNothingButServesLiveRecords) {
    const int64_t live = static_cast<int64_t>(players.SlotCount());
    players.SetSlotLimit(live + 2);
    std::shared_ptr<Slot> first = players.GetSlotWithinLimit("KZ4", "cap1");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(players.GetSlotWithinLimit("KZ4", "cap2"), nullptr);
    EXPECT_EQ(players.GetSlotWithinLimit("KZ4", "cap3"), nullptr);
    EXPECT_FALSE(players.HasSlot("KZ4", "cap3")) << "a refused fetch creates nothing";
    EXPECT_EQ(players.GetSlotWithinLimit("KZ4", "cap1"), first) << "a live record is still served";
    EXPECT_EQ(players.NewSlotWithinLimit("KZ4", "cap1"), first)
        << "a made-up uid that is live after all";
    EXPECT_EQ(players.NewSlotWithinLimit("KZ4", "cap3"), nullptr);
    EXPECT_NE(players.GetSlot("KZ4", "unlimited"), nullptr) << "GetSlot itself is never limited";
    EXPECT_EQ(static_cast<int64_t>(players.SlotCount()), live + 3);

    // A reset and an expiry each make room for one.
    players.ResetSlot("KZ4", "unlimited");
    players.ResetSlot("KZ4", "cap2");
    EXPECT_NE(players.GetSlotWithinLimit("KZ4", "cap3"), nullptr);
    EXPECT_EQ(players.GetSlotWithinLimit("KZ4", "cap4"), nullptr);
    first->fetched = staleStamp;
    EXPECT_TRUE(contains(expireSweep(players.Inner(), sweepSoon), "KZ4cap1"));
    EXPECT_NE(players.GetSlotWithinLimit("KZ4", "cap4"), nullptr);
    EXPECT_EQ(static_cast<int64_t>(players.SlotCount()), live + 2);
    players.SetSlotLimit(0);
}

TEST(SlotLimit, ConcurrentCreationsStopExactlyAtTheLimit) {
    constexpr int threads = 4;
    constexpr int perThread = 50;
    constexpr int room = 37;
    const int64_t live = static_cast<int64_t>(players.SlotCount());
    players.SetSlotLimit(live + room);
    std::atomic<int> created{0};
    std::latch start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < perThread; ++i) {
                // Every thread also races the others for the same few keys.
                const std::string uid = "race" + std::to_string(i % 5 == 0 ? i : t * 1000 + i);
                if (players.GetSlotWithinLimit("KZ4", uid) != nullptr) {
                    created.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    EXPECT_EQ(static_cast<int64_t>(players.SlotCount()), live + room);
    EXPECT_GE(created.load(), room);
    players.SetSlotLimit(0);
}

// A request that waited for the lock of a record that a reset replaced meanwhile goes on with the
// fresh record, so nothing it books lands on the discarded one.
TEST(SlotReplace, AWaiterOfTheReplacedRecordGetsTheFreshOne) {
    std::shared_ptr<Slot> old = players.GetSlot("KZ4", "replace1");
    SlotLock resetter = players.LockCurrent("KZ4", "replace1", old);
    std::shared_ptr<Slot> got;
    std::thread waiter([&] {
        SlotLock w = players.LockCurrent("KZ4", "replace1", old);
        got = w.Rec;
        gdbo::Set(w.Rec->Bet, 7);
    });
    // The waiter blocks on the old record's lock until the replacement is done.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SlotLock fresh = players.ReplaceSlot("KZ4", "replace1", resetter);
    EXPECT_TRUE(old->retired.load());
    fresh = SlotLock();
    resetter = SlotLock();
    waiter.join();
    EXPECT_EQ(got, players.GetSlot("KZ4", "replace1"));
    EXPECT_EQ(gdbo::Get(players.GetSlot("KZ4", "replace1")->Bet), 7);
    EXPECT_EQ(gdbo::Get(old->Bet), 2) << "nothing was written on the replaced record";
}

// A replacement never frees a place in the count, not even for a moment: creations racing many
// replacements stop at the limit.
TEST(SlotReplace, ReplacementsRacingCreationsKeepTheLimit) {
    const int64_t live = static_cast<int64_t>(players.SlotCount());
    players.GetSlot("KZ4", "replace2");
    players.SetSlotLimit(live + 1);
    std::atomic<bool> done{false};
    std::atomic<int64_t> attempts{0};
    std::thread creator([&] {
        for (int i = 0; !done.load(); ++i) {
            (void)players.GetSlotWithinLimit("KZ4", "replaceNew" + std::to_string(i % 50));
            attempts.fetch_add(1);
        }
    });
    // Both sides go on until each has made many attempts while the other ran (bounded in time).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0;
         (i < 20000 || attempts.load() < 20000) && std::chrono::steady_clock::now() < deadline;
         ++i) {
        SlotLock held = players.LockCurrent("KZ4", "replace2", players.GetSlot("KZ4", "replace2"));
        SlotLock fresh = players.ReplaceSlot("KZ4", "replace2", held);
    }
    done.store(true);
    creator.join();
    players.SetSlotLimit(0);
    EXPECT_EQ(static_cast<int64_t>(players.SlotCount()), live + 1);
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(players.HasSlot("KZ4", "replaceNew" + std::to_string(i))) << i;
    }
}

// Two tasks each add 1 to one player's counter many times: every increment must survive.
TEST(SaveWithRetry, SerialisesReadModifyWriteOfOnePlayer) {
    constexpr int rounds = 20000;
    players.GetSlot("KZ4", "rmw");
    auto worker = [] {
        for (int i = 0; i < rounds; ++i) {
            SlotLock held = LockSlot(players.GetNewSlot("KZ4", "rmw"));
            const int64_t count = gdbo::Get(held.Rec->SpinCount);
            const double balance = gdbo::Get(held.Rec->Balance);
            std::this_thread::yield();  // invite the other task in between read and write
            players.SaveWithRetry("KZ4", "rmw", held, [&](Slot& rec) {
                gdbo::Set(rec.SpinCount, count + 1);
                gdbo::Set(rec.Balance, balance - 1);
            });
        }
    };
    std::thread a(worker);
    std::thread b(worker);
    a.join();
    b.join();
    std::shared_ptr<Slot> rec = players.GetSlot("KZ4", "rmw");
    EXPECT_EQ(gdbo::Get(rec->SpinCount), 2 * rounds);
    EXPECT_EQ(gdbo::Get(rec->Balance), 100000 - 2 * rounds);
}

TEST(SaveWithRetry, FailedSaveResetsAndRetriesOnAFreshLockedRecord) {
    SlotLock held = LockSlot(players.GetNewSlot("KZ4", "retry1"));
    std::shared_ptr<Slot> original = held.Rec;
    std::vector<std::shared_ptr<Slot>> seen;
    players.Inner().failSaves.store(2);
    bool saved = players.SaveWithRetry("KZ4", "retry1", held, [&](Slot& rec) {
        seen.push_back(held.Rec);
        EXPECT_EQ(&rec, held.Rec.get());
        EXPECT_EQ(gdbo::Get(rec.Balance), 100000);  // each retry starts from a fresh record
        gdbo::Add(rec.Balance, -10);
    });
    EXPECT_TRUE(saved);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], original);
    EXPECT_NE(seen[1], original);
    EXPECT_NE(seen[2], seen[1]);
    EXPECT_EQ(held.Rec, seen[2]);
    EXPECT_EQ(players.GetSlot("KZ4", "retry1"), held.Rec);
    EXPECT_TRUE(held.Held.owns_lock());
    EXPECT_EQ(held.Held.mutex(), &held.Rec->mu);
    ASSERT_TRUE(original->mu.try_lock());  // the replaced record was unlocked
    original->mu.unlock();
}

TEST(SaveWithRetry, GivesUpAfterTenAttempts) {
    SlotLock held = LockSlot(players.GetNewSlot("KZ4", "retry2"));
    int attempts = 0;
    players.Inner().failSaves.store(100);
    bool saved = players.SaveWithRetry("KZ4", "retry2", held, [&](Slot&) { ++attempts; });
    players.Inner().failSaves.store(0);
    EXPECT_FALSE(saved);
    EXPECT_EQ(attempts, 10);
}

TEST(SaveWithRetry, FollowsARecordReplacedWhileHeld) {
    SlotLock held = LockSlot(players.GetNewSlot("KZ4", "retry3"));
    std::shared_ptr<Slot> original = held.Rec;
    players.ResetSlot("KZ4", "retry3");
    players.SaveWithRetry("KZ4", "retry3", held, [](Slot& rec) { gdbo::Set(rec.Bet, 5); });
    EXPECT_NE(held.Rec, original);
    EXPECT_EQ(gdbo::Get(players.GetSlot("KZ4", "retry3")->Bet), 5);
    EXPECT_EQ(gdbo::Get(original->Bet), 2);
}

}  // namespace
}  // namespace game::logic

namespace game::logic {
namespace {

// The stop wakes the expiry task from its wait and joins it (a stop that missed the wake would
// hang here until the test's time-out), and no fetch starts another afterwards.
TEST(SlotExpiry, StopEndsTheTaskAndNoneStartsAfterIt) {
    Registry own(RegistryOptions{.Store = nullptr, .Clock = &fixedClock});
    (void)own.GetSlot("KZ4", "stop-expiry");
    ASSERT_TRUE(own.Inner().isExpiring.load());
    EXPECT_EQ(own.Inner().expiryStarts.load(), 1);
    own.StopExpiry();
    own.StopExpiry();  // a second stop finds nothing to join
    own.Inner().isExpiring.store(false);
    (void)own.GetSlot("KZ4", "stop-expiry-2");
    EXPECT_EQ(own.Inner().expiryStarts.load(), 1);
}

// Two registries are two servers' worth of players: the same key names a record in each, and a
// log-in's uids count in each on its own.
TEST(SlotRegistry, TwoRegistriesKeepTheirOwnRecords) {
    Registry a(RegistryOptions{.Store = nullptr, .Clock = &fixedClock});
    Registry b(RegistryOptions{.Store = nullptr, .Clock = &fixedClock});
    gdbo::Add(a.GetSlot("KZ4", "100001")->Balance, -5);
    EXPECT_EQ(gdbo::Get(b.GetSlot("KZ4", "100001")->Balance), 100000);
    EXPECT_EQ(a.SlotCount(), 1u);
    EXPECT_EQ(b.SlotCount(), 1u);
    b.ResetSlot("KZ4", "100001");
    EXPECT_TRUE(a.HasSlot("KZ4", "100001"));
    EXPECT_EQ(a.NextUid(), 100001);
    EXPECT_EQ(a.NextUid(), 100002);
    EXPECT_EQ(b.NextUid(), 100001);
}

}  // namespace
}  // namespace game::logic
