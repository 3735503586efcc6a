#include "lib/slots/random/random.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace slots::random {
namespace {

std::vector<std::string> defaultNames() {
    return {DefaultStreamNames.begin(), DefaultStreamNames.end()};
}

// Every Streams's fallback generator starts the same sequence.
TEST(Fallback, SequenceIsFixedAfterStart) {
    Streams streams;
    const Random plain{};  // IsUseNewRandom false: the registry is not consulted
    EXPECT_EQ(streams.Intn(plain, 100, "RealAxisCol1"), 51);
    EXPECT_EQ(streams.Intn(plain, 100, "RealAxisCol1"), 21);
    EXPECT_EQ(streams.Intn(plain, 100, "RealAxisCol1"), 72);

    Pcg128 fresh;
    EXPECT_EQ(Bounded(fresh, 100), 51u);
    EXPECT_EQ(Bounded(fresh, 100), 21u);
    EXPECT_EQ(Bounded(fresh, 100), 72u);
}

TEST(Fallback, BoundRules) {
    Streams streams;
    Pcg128 a;
    Pcg128 b;
    // A bound of 1 yields 0 and still consumes one output.
    EXPECT_EQ(Bounded(a, 1), 0u);
    Next(b);
    EXPECT_TRUE(a.State == b.State);
    // Powers of two take the low bits of one output.
    const uint64_t v = Next(b);
    EXPECT_EQ(Bounded(a, 64), v & 63);
    // Rejection only above the largest multiple of n: a bound just over half the range rejects
    // about half of all outputs, and every result stays below it.
    const uint64_t big = (uint64_t{1} << 63) + 1;
    for (int i = 0; i < 200; ++i) {
        EXPECT_LT(Bounded(a, big), big);
    }
    EXPECT_THROW(streams.FallbackIntn(0), std::invalid_argument);
    EXPECT_THROW(streams.Intn(Random{}, -5, "x"), std::invalid_argument);
}

TEST(Streams, NamedDrawsUseTheirOwnStream) {
    Streams streams;
    streams.InitRandom(defaultNames());
    std::shared_ptr<RandomOps> set = streams.GetRandomOps("");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->RandomMap.size(), 10u);
    EXPECT_NE(set->RandomMap.at("RealAxisCol1").get(), set->RandomMap.at("RealAxisCol3").get());

    const Random sel{.Ops = "", .IsTest = false, .IsUseNewRandom = true};
    pcg64 col1 = set->RandomMap.at("RealAxisCol1")->Random;
    pcg64 col3 = set->RandomMap.at("RealAxisCol3")->Random;
    pcg64 def = set->Def->Random;
    EXPECT_EQ(streams.Intn(sel, 1000, "RealAxisCol1"), static_cast<int64_t>(col1(1000)));
    EXPECT_EQ(streams.Intn(sel, 1000, "RealAxisCol3"), static_cast<int64_t>(col3(1000)));
    EXPECT_EQ(streams.Intn(sel, 1000, "NoSuchStream"), static_cast<int64_t>(def(1000)));
    // The other streams did not move.
    EXPECT_TRUE(col1 == set->RandomMap.at("RealAxisCol1")->Random);

    // A second InitRandom with other names changes nothing.
    streams.InitRandom({"Other"});
    EXPECT_EQ(streams.GetRandomOps("平台"), set);
    EXPECT_EQ(set->RandomMap.count("Other"), 0u);
}

TEST(Streams, DrawsStayInRangeAndCoverIt) {
    Streams streams;
    streams.InitRandom(defaultNames());
    const Random sel{.Ops = "", .IsTest = true, .IsUseNewRandom = true};
    int seen[7] = {};
    for (int i = 0; i < 7000; ++i) {
        const int64_t v = streams.Intn(sel, 7, "RealAxisCol2");
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 7);
        ++seen[v];
    }
    for (int count : seen) {
        EXPECT_GT(count, 800);  // 1000 expected; 800 is over six standard deviations away
    }
}

// Waits up to five seconds for the set of ops that a background task creates; the test never
// creates it. Each miss starts one more creation task, which does nothing once the set exists.
std::shared_ptr<RandomOps> waitForSet(Streams& streams, const std::string& ops) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::shared_ptr<RandomOps> found = streams.GetRandomOps(ops)) {
            return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

TEST(Streams, MissingOperatorSetIsCreatedInTheBackground) {
    Streams streams;
    const Random sel{.Ops = "operatorA", .IsTest = false, .IsUseNewRandom = true};
    EXPECT_EQ(streams.GetRandomOps("operatorA"), nullptr);    // starts the creation
    const int64_t v = streams.Intn(sel, 10, "RealAxisCol1");  // served by the fallback meanwhile
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 10);

    std::shared_ptr<RandomOps> set = waitForSet(streams, "operatorA");
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set->RandomMap.empty());
    ASSERT_NE(set->Def, nullptr);
    pcg64 def = set->Def->Random;
    EXPECT_EQ(streams.Intn(sel, 1000, "RealAxisCol4"), static_cast<int64_t>(def(1000)));
}

TEST(Streams, ConcurrentCreationMakesOneSet) {
    Streams streams;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&streams] { streams.InitOpsRandomOne("operatorB", {"a", "b"}); });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::shared_ptr<RandomOps> first = streams.GetRandomOps("operatorB");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->RandomMap.size(), 2u);
    EXPECT_EQ(streams.GetRandomOps("operatorB"), first);
}

}  // namespace
}  // namespace slots::random
