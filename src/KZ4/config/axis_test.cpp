/*
 * Tests the pay table constants, the weighted stop on a reel column, the choice among
 * configurations and the loading of reel files. The first groups work on values built in memory.
 * The ReelFile tests write JSON into a temporary installation tree and change the process's
 * working directory to it, so that the loader's own folder lookup finds the files. Most of them
 * start from validFile and replace one fragment of its text, which ties them to its exact
 * spelling.
 */
#include "src/KZ4/config/axis.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/utils/digest.h"

namespace kz4::config {
namespace {

// Rows are read with at(), so a missing key throws and fails the test. FreeSpinsFor(6) shows that
// a choice outside the table yields 0 instead of a fault.
TEST(Paytable, FixedRowsAndFreeSpinTable) {
    EXPECT_EQ(Score.at("k")[1], 20);
    EXPECT_EQ(Score.at("scatter")[0], 5);
    EXPECT_EQ(Score.at("phoenix"), (std::vector<int64_t>{50, 100, 1000}));
    EXPECT_EQ(Score.at("special").size(), 6u);
    EXPECT_EQ(Score.count("allMatch"), 0u);
    EXPECT_EQ(FreeSpinsFor(4), 13);
    EXPECT_EQ(FreeSpinsFor(1), 25);
    EXPECT_EQ(FreeSpinsFor(6), 0);
    EXPECT_EQ(BaseBet, 30);
}

TEST(Randmon, StopWrapsAndSkipsZeroWeights) {
    // Column 0 has equal weights of 1, so draw r stops at position r and the window of three runs
    // on past the end: draw 3 covers positions 3, 4 and 0, giving 4, 5, 1. In column 1 the weights
    // 0, 2, 1 leave position 0 unreachable; draws 0 and 1 stop at position 1 and draw 2 at
    // position 2.
    AxisWeight aw = newAxisWeight({{1, 2, 3, 4, 5}, {7, 8, 9}}, {{1, 1, 1, 1, 1}, {0, 2, 1}}, 3);
    EXPECT_EQ(Randmon(aw, 0, 0), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(Randmon(aw, 0, 3), (std::vector<int64_t>{4, 5, 1}));
    EXPECT_EQ(Randmon(aw, 0, 4), (std::vector<int64_t>{5, 1, 2}));
    EXPECT_TRUE(Randmon(aw, 0, 5).empty());  // at the column's total: no stop
    EXPECT_EQ(StopPosition(aw, 1, 0), 1);
    EXPECT_EQ(StopPosition(aw, 1, 1), 1);
    EXPECT_EQ(StopPosition(aw, 1, 2), 2);
    EXPECT_TRUE(Randmon(aw, 7, 0).empty());  // a column the set does not have
}

// The stop is the first position whose running weight exceeds the draw, found by binary search
// on a well-formed column and by a walk on one with a negative weight: both must agree with the
// walk for every draw, zero weights at either end and in a run included.
TEST(Randmon, StopSearchAgreesWithTheWalkForEveryDraw) {
    const std::vector<std::vector<int64_t>> columns = {
        {0, 0, 3, 0, 0, 1, 4, 0, 0},
        {5},
        {2, -1, 4, 1},
    };
    // The same numbers serve as symbols and weights, since only the weights decide the stop and
    // both tables need the same shape.
    AxisWeight aw = newAxisWeight(columns, columns, 3);
    for (size_t c = 0; c < columns.size(); ++c) {
        // Runs from below the first valid draw to past the total. In the third column the running
        // weights are 2, 1, 5, 6, not ascending: draw 1 stops at position 0, while draw 2 passes
        // the dip and stops at position 2.
        for (int64_t r = -1; r <= aw.AllWeight[c] + 1; ++r) {
            // Stays -1 when no running weight exceeds the draw, which is the result expected at
            // the total and beyond.
            int64_t want = -1;
            int64_t running = 0;
            for (size_t j = 0; j < columns[c].size(); ++j) {
                running += columns[c][j];
                if (r < running) {
                    want = static_cast<int64_t>(j);
                    break;
                }
            }
            EXPECT_EQ(StopPosition(aw, c, r), want) << "column " << c << " draw " << r;
        }
    }
}

TEST(Randmon, AllWeightSumsEachColumn) {
    // The empty column keeps its place with a total of 0, so totals and columns still share an
    // index.
    EXPECT_EQ(newAxisWeight({}, {{1, 2}, {}, {5}}, 3).AllWeight, (std::vector<int64_t>{3, 0, 5}));
}

// Only the weight is set, because choosing a configuration reads nothing else from it.
AxisConfig weighted(int64_t weight) {
    AxisConfig c;
    c.Weight = weight;
    return c;
}

TEST(ReelSet, WeightedWalkAndIndexRules) {
    const std::vector<AxisConfig> two = {weighted(3), weighted(1)};
    EXPECT_EQ(PickConfigIndex(two, 0), 0);
    EXPECT_EQ(PickConfigIndex(two, 2), 0);
    EXPECT_EQ(PickConfigIndex(two, 3), 1);
    EXPECT_EQ(PickConfigIndex(two, 4), 0);  // nothing qualifies: configuration 0

    const ReelSet one = MakeReelSet(weighted(5));
    // A draw, the valid index and two indexes out of range must all end at configuration 0.
    // Comparing addresses also shows that Get points into the set's own list and not at a copy.
    for (int64_t idx : {-1, 0, 1, -2}) {
        auto [cfg, i] = one.Get(idx);
        EXPECT_EQ(cfg, &one.Configs()[0]) << idx;
        EXPECT_EQ(i, 0) << idx;
    }
    const ReelSet both("two.json", "", two);
    EXPECT_EQ(both.Get(1).second, 1);
    EXPECT_EQ(both.Get(2).second, 0);
    // A weighted draw finds both, three times as often the first.
    int firsts = 0;
    // The generator is seeded differently on each run, so the count can only be bounded. Of 400
    // draws, 3 in 4 should pick the first, about 300 with a standard deviation near 9; the limits
    // of 240 and 360 lie far enough out that chance should not fail the test.
    for (int i = 0; i < 400; ++i) {
        firsts += both.Get(-1).second == 0 ? 1 : 0;
    }
    EXPECT_GT(firsts, 240);
    EXPECT_LT(firsts, 360);
    EXPECT_THROW(ReelSet("none.json", "", {}), std::runtime_error);
    // INT64_MAX plus 1 is the smallest overflow, so the constructor must refuse the set while
    // summing.
    const std::vector<AxisConfig> wrap = {weighted(INT64_MAX), weighted(1)};
    EXPECT_THROW(ReelSet("wrap.json", "", wrap), std::runtime_error);
}

// A temporary tree laid out like an installation: the process runs in src/KZ4 and reads
// ../../config/kz4.
class ReelFile : public ::testing::Test {
protected:
    // The process id and test name keep tests that run at the same time out of each other's trees.
    // The old directory must be saved before the change, since TearDown returns to it.
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("kz4_axis_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root / "src/KZ4");
        std::filesystem::create_directories(root / "config/kz4");
        old = std::filesystem::current_path();
        std::filesystem::current_path(root / "src/KZ4");
    }

    // Leaves the tree before deleting it, so the process is not left in a directory that no longer
    // exists. The working directory belongs to the whole process, so later tests depend on this
    // too.
    void TearDown() override {
        std::filesystem::current_path(old);
        std::filesystem::remove_all(root);
    }

    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // load reads it. Each call replaces the earlier content.
    void write(const std::string& text) {
        std::ofstream(root / "config/kz4/rtp_90.json") << text;
    }

    std::filesystem::path root, old;
};

// Five columns of three symbols, matched by five columns of weight 1 below, so each column's total
// is 3.
constexpr const char* column5 = "[[1,2,3],[4,5,6],[1,2,3],[4,5,6],[7,8,9]]";
constexpr const char* weight5 = "[[1,1,1],[1,1,1],[1,1,1],[1,1,1],[1,1,1]]";

// Builds a file the loader accepts, including an unknown key that it must ignore. weightLine is
// inserted as raw JSON. The "reel" table comes first, so a search for column5 or weight5 finds the
// base reel and not a free-spin one.
std::string validFile(const std::string& weightLine = "\"Weight\": 1") {
    std::string s = "{\"reel\":" + std::string(column5) + ",\"reelWeight\":" + weight5;
    for (int k = 1; k <= 5; ++k) {
        s += ",\"reelFree" + std::to_string(k) + "\":" + column5;
        s += ",\"reelFreeWeight" + std::to_string(k) + "\":" + weight5;
    }
    s += ",\"freeGameSpinCount\":{\"1\":25},\"freeGameMulPro\":{";
    for (int k = 1; k <= 5; ++k) {
        s += (k > 1 ? "," : "") + ("\"" + std::to_string(k) + "\":{\"2\":3,\"5\":1}");
    }
    s += "},\"fuMulPro\":{\"1\":9,\"10\":1},\"unknown\":[1,{}]," + weightLine + "}";
    return s;
}

TEST_F(ReelFile, LoadsEveryKey) {
    write(validFile("\"Weight\": 7"));
    const utils::Result<ReelSets> sets = LoadReelSets("rtp_90.json", {});
    ASSERT_TRUE(sets.Ok()) << sets.Error();
    ASSERT_EQ(sets->Sets.size(), 1u);
    EXPECT_EQ(sets->Default().Name(), "rtp_90.json");
    // The digest is compared with that of the text written, which shows that it covers the file's
    // bytes and not the parsed values.
    EXPECT_EQ(sets->Default().Sha256(), utils::Sha256Hex(validFile("\"Weight\": 7")));
    ASSERT_EQ(sets->Default().Configs().size(), 1u);
    const AxisConfig& c = sets->Default().Configs()[0];
    // The base reel and the five free-spin reels.
    ASSERT_EQ(c.Reels.size(), 6u);
    EXPECT_EQ(c.Reels[5].Reel[4], (std::vector<int64_t>{7, 8, 9}));
    EXPECT_EQ(c.Reels[0].AllWeight, (std::vector<int64_t>{3, 3, 3, 3, 3}));
    EXPECT_EQ(c.Reels[3].Col, 3);
    EXPECT_EQ(c.FreeGameMulPro.at(4).at(5), 1);
    EXPECT_EQ(c.FuMulPro.at(10), 1);
    EXPECT_EQ(c.FreeGameSpinCount.at("1"), 25);
    EXPECT_EQ(c.Weight, 7);
}

TEST_F(ReelFile, UnusableContentRefusesToStart) {
    struct Case {
        std::string text;
        std::string fault;  // a part of the fault text
    };

    // Each variant below breaks one thing in a valid file. find returns the first match, so this
    // one shortens the base reel only, and the literal lengths 17 and 7 further down must equal
    // the length of the fragment they replace.
    std::string fewColumns = validFile();
    fewColumns.replace(fewColumns.find(column5), std::string(column5).size(), "[[1,2,3]]");
    std::string zeroColumn = validFile();
    zeroColumn.replace(zeroColumn.find(weight5), std::string(weight5).size(),
                       "[[0,0,0],[1,1,1],[1,1,1],[1,1,1],[1,1,1]]");
    // Choice 3 keeps an entry, but its weight is 0, so its table has nothing to draw.
    std::string noMul = validFile();
    noMul.replace(noMul.find("\"3\":{\"2\":3,\"5\":1}"), 17, "\"3\":{\"2\":0}");
    // Sums and wins past the 64-bit range.
    const std::string max = "9223372036854775807";
    std::string wrapColumn = validFile();
    wrapColumn.replace(wrapColumn.find(weight5), std::string(weight5).size(),
                       "[[" + max + "," + max + ",3],[1,1,1],[1,1,1],[1,1,1],[1,1,1]]");
    // The other prize keeps its weight of 1, so the sum is one past the maximum; the multiplier
    // table of choice 3 below overflows in the same way.
    std::string wrapFu = validFile();
    wrapFu.replace(wrapFu.find("\"fuMulPro\":{\"1\":9"), 17, "\"fuMulPro\":{\"1\":" + max);
    std::string wrapMul = validFile();
    wrapMul.replace(wrapMul.find("\"3\":{\"2\":3,\"5\":1}"), 17,
                    "\"3\":{\"2\":" + max + ",\"5\":1}");
    // The multiplier is 2^62: a win of 2 would already become 2^63, one past the largest signed
    // 64-bit value. Its weight is an ordinary 1, so only the size of the win can be refused.
    std::string hugeMul = validFile();
    hugeMul.replace(hugeMul.find("\"3\":{\"2\":3,\"5\":1}"), 17,
                    "\"3\":{\"2\":3,\"4611686018427387904\":1}");
    // Times the BaseBet of 30 this prize is 9223372036854775830, just past the maximum of
    // 9223372036854775807; a prize one smaller would still fit.
    std::string hugeFu = validFile();
    hugeFu.replace(hugeFu.find("\"10\":1}"), 7, "\"307445734561825861\":1}");
    const Case cases[] = {
        {validFile("\"Weight\": 0"), "Weight is below 1"},
        {wrapColumn, "reel column 0 has weights summing past the 64-bit range"},
        {wrapFu, "fuMulPro has weights summing past the 64-bit range"},
        {wrapMul, "freeGameMulPro 3 has weights summing past the 64-bit range"},
        {hugeMul, "freeGameMulPro has a multiplier whose win passes the 64-bit range"},
        {hugeFu, "fuMulPro has a prize whose win passes the 64-bit range"},
        {fewColumns, "reel has fewer than five columns"},
        {zeroColumn, "reel column 0 has weights summing below 1"},
        {noMul, "no positive weight for choice 3"},
        {"{\"reel\": [[1,2,", "Error decoding JSON: "},  // undecodable: refused as it is
    };
    for (const Case& c : cases) {
        // Every round overwrites the same file, so the path expected in the fault stays the same
        // for all cases.
        write(c.text);
        ::testing::internal::CaptureStdout();
        const utils::Result<ReelSets> sets = LoadReelSets("rtp_90.json", {});
        ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(sets.Ok()) << "started with: " << c.text;
        EXPECT_NE(sets.Error().find(c.fault), std::string::npos) << sets.Error();
        EXPECT_NE(sets.Error().find("config/kz4/rtp_90.json"), std::string::npos);
    }
}

// The reader prints nothing and says why; the start prints the reader's words on standard output
// and stops naming the file, also when it is missing.
TEST_F(ReelFile, ReaderFaultsNameTheFileAndTheStartPrintsThem) {
    // Normalised as loadSet normalises its own path, so that the two texts can be compared.
    const std::string path = (root / "config/kz4/rtp_90.json").lexically_normal().string();
    ::testing::internal::CaptureStdout();
    const utils::Result<Config> missing = ReadReelFile(path);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(missing.Ok());
    // rfind with position 0 matches only at the start, so this tests a prefix; the system's own
    // reason after it is left open.
    EXPECT_EQ(missing.Error().rfind("Error opening file: open " + path + ": ", 0), 0u)
        << missing.Error();

    ::testing::internal::CaptureStdout();
    // Nothing has been written in this test yet, so the file is still missing here.
    const utils::Result<ReelSets> none = LoadReelSets("rtp_90.json", {});
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("Error opening file: ", 0), 0u);
    ASSERT_FALSE(none.Ok()) << "started without a reel file";
    EXPECT_NE(none.Error().find("reel set file " + path), std::string::npos) << none.Error();
    EXPECT_NE(none.Error().find("Error opening file"), std::string::npos);
    // A missing file must not pass for an empty configuration, which would be blamed on its
    // columns.
    EXPECT_EQ(none.Error().find("fewer than five columns"), std::string::npos);

    // Valid JSON of the wrong type: the fault must name the key and not just report a syntax
    // error.
    write("{\"Weight\": 4, \"reel\": 12}");
    const utils::Result<Config> undecodable = ReadReelFile(path);
    ASSERT_FALSE(undecodable.Ok());
    EXPECT_EQ(undecodable.Error(), "Error decoding JSON: reel is not an array of columns");
}

// Several sets load side by side, each named by its file and told apart by its digest; a
// missing extra set or a name that reaches outside the folder stops the whole load.
TEST_F(ReelFile, LoadsSeveralSetsByPlainFileName) {
    write(validFile("\"Weight\": 1"));
    std::ofstream(root / "config/kz4/other.json") << validFile("\"Weight\": 2");
    // A valid file at the place "../../secret.json" leads to from config/kz4, so the refusal below
    // can come only from its name, not from a failed read.
    std::ofstream(root / "secret.json") << validFile();
    const utils::Result<ReelSets> sets =
        LoadReelSets("other.json", {"rtp_90.json", "other.json", "rtp_90.json"});
    ASSERT_TRUE(sets.Ok()) << sets.Error();
    ASSERT_EQ(sets->Sets.size(), 2u);
    EXPECT_EQ(sets->Default().Name(), "other.json");
    EXPECT_EQ(sets->Default().Configs()[0].Weight, 2);
    ASSERT_NE(sets->Find("rtp_90.json"), nullptr);
    EXPECT_EQ(sets->Find("rtp_90.json")->Configs()[0].Weight, 1);
    // The two files differ only in the digit of their weight, which is enough to change the
    // digest.
    EXPECT_NE(sets->Find("rtp_90.json")->Sha256(), sets->Default().Sha256());
    EXPECT_EQ(sets->Find("rtp_92.json"), nullptr);

    // The missing extra stands beside a main file that loads, so one bad extra must fail
    // everything. ".." is given as an extra to show that the name check covers those too, and the
    // empty name shows that LoadReelSets supplies no default; Run does that before calling it.
    const struct {
        std::string main;
        std::vector<std::string> more;
        std::string fault;
    } cases[] = {
        {"rtp_90.json", {"rtp_96.json"}, "config/kz4/rtp_96.json cannot serve a spin"},
        {"../../secret.json", {}, "reel set name \"../../secret.json\" is not a file name"},
        {"rtp_90.json", {".."}, "reel set name \"..\" is not a file name"},
        {"", {}, "reel set name \"\" is not a file name"},
    };

    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        const utils::Result<ReelSets> refused = LoadReelSets(c.main, c.more);
        ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(refused.Ok()) << c.main;
        EXPECT_NE(refused.Error().find(c.fault), std::string::npos) << refused.Error();
    }
}

}  // namespace
}  // namespace kz4::config
