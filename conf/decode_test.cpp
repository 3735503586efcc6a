/*
 * Checks how YAML text becomes a conf::QELConfig: key matching, conversion between scalar types,
 * the values left when keys are absent, and the error for a value that does not convert. The tests
 * feed inline YAML through decode, then look at the returned struct or at the exception.
 * WeakTyping also turns the decoded member back into text with field, so that one table can cover
 * integers, booleans, strings and lists.
 */
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conf/conf.h"

namespace {

// Each call fills a fresh config, so nothing carries over from one document to the next.
// Exceptions from the parser or from Decode pass through to the caller, which the error tests rely
// on.
conf::QELConfig decode(const std::string& yaml) {
    conf::QELConfig cfg;
    conf::Decode(YAML::Load(yaml), cfg);
    return cfg;
}

TEST(ConfigDecode, KeysMatchWithoutCase) {
    auto cfg = decode("kz4:\n  server:\n    listen: 127.0.0.1:9000\n    NAME: dev\n");
    EXPECT_EQ(cfg.KZ4.Server.Listen, "127.0.0.1:9000");
    EXPECT_EQ(cfg.KZ4.Server.Name, "dev");
    auto upper = decode("KZ4:\n  Server:\n    Listen: 127.0.0.1:9000\n");
    EXPECT_EQ(upper.KZ4.Server.Listen, "127.0.0.1:9000");
}

TEST(ConfigDecode, DevelopmentAdminAndLimitKeys) {
    // The quoted '250' and '42' have to become integers, and t and 0 booleans, so this document
    // tests conversion together with keys in mixed case.
    auto cfg = decode(
        "KZ4:\n  Server:\n    IdleTimeoutMs: '250'\n    maxplayers: 10\n"
        "  dev:\n    enable: t\n    AllowRemote: 0\n    Seed: '42'\n"
        "  Admin:\n    Listen: 127.0.0.1:9100\n");
    EXPECT_EQ(cfg.KZ4.Server.IdleTimeoutMs, 250);
    EXPECT_EQ(cfg.KZ4.Server.MaxPlayers, 10);
    EXPECT_TRUE(cfg.KZ4.Dev.Enable);
    EXPECT_FALSE(cfg.KZ4.Dev.AllowRemote);
    EXPECT_EQ(cfg.KZ4.Dev.Seed, 42);
    EXPECT_EQ(cfg.KZ4.Admin.Listen, "127.0.0.1:9100");
    // With only Server.Name given, the checks below fix what absent sections leave behind,
    // including the non-empty ReelSet.
    auto none = decode("KZ4:\n  Server:\n    Name: a\n");
    EXPECT_FALSE(none.KZ4.Dev.Enable);
    EXPECT_EQ(none.KZ4.Admin.Listen, "");
    EXPECT_EQ(none.KZ4.Game.ReelSet, "rtp_90.json");
    EXPECT_TRUE(none.KZ4.Game.ReelSets.empty());
}

TEST(ConfigDecode, ReelSetKeysTakeAListOrCommaSeparatedText) {
    auto list = decode(
        "KZ4:\n  Game:\n    ReelSet: rtp_94.json\n    ReelSets: [rtp_90.json, rtp_96.json]\n");
    EXPECT_EQ(list.KZ4.Game.ReelSet, "rtp_94.json");
    EXPECT_EQ(list.KZ4.Game.ReelSets, (std::vector<std::string>{"rtp_90.json", "rtp_96.json"}));
    // Without brackets the value is a single YAML scalar, so the two entries can only come from
    // splitting it at the comma.
    auto text = decode("KZ4:\n  game:\n    reelsets: rtp_92.json,rtp_96.json\n");
    EXPECT_EQ(text.KZ4.Game.ReelSets, (std::vector<std::string>{"rtp_92.json", "rtp_96.json"}));
}

TEST(ConfigDecode, MissingAndUnknownKeysAndTheSecondServer) {
    // The address under TOVU must not turn up in KZ4.Server.Listen, and the top-level key unknown
    // must be passed over without an exception.
    auto with =
        decode("TOVU:\n  Server:\n    Listen: :1\nunknown: 3\nKZ4:\n  Server:\n    Name: a\n");
    auto without = decode("KZ4:\n  Server:\n    Name: a\n");
    EXPECT_EQ(with.KZ4.Server.Name, without.KZ4.Server.Name);
    EXPECT_EQ(with.KZ4.Server.Listen, "");
    EXPECT_EQ(without.Logger.LogFileConfig.MaxSize, 0);
    EXPECT_FALSE(without.Logger.LogKafkaConfig.Enable);
    EXPECT_TRUE(without.Logger.LogKafkaConfig.Addrs.empty());
}

// One row of the WeakTyping table. A want of ERROR is not a value but marks a row whose decode
// must throw. key selects both the YAML section and the member to read back, so it has to match
// the key written inside yaml.
struct WeakCase {
    const char* yaml;  // value of one key under Logger.LogFileConfig / LogKafkaConfig
    const char* key;
    const char* want;  // expected value in text form
};

// Gives the member as text so that one string comparison serves all types. A key without a branch
// of its own falls through to Addrs, so a new key in the table needs a branch here. The brackets
// make element boundaries and spaces visible: "a, b" yields [a][ b], and an empty list yields
// empty text.
std::string field(const conf::QELConfig& c, const std::string& key) {
    const auto& f = c.Logger.LogFileConfig;
    const auto& k = c.Logger.LogKafkaConfig;
    if (key == "MaxSize") {
        return std::to_string(f.MaxSize);
    }
    if (key == "Compress") {
        return f.Compress ? "true" : "false";
    }
    if (key == "Filename") {
        return f.Filename;
    }
    if (key == "Partition") {
        return std::to_string(k.Partition);
    }
    std::string joined;
    for (const auto& a : k.Addrs) {
        joined += "[" + a + "]";
    }
    return joined;
}

TEST(ConfigDecode, WeakTyping) {
    // Some rows fix less obvious rules: 2.9 is cut to 2, empty text counts as 0 or false, and a
    // bare yes is refused as a boolean. 3000000000 is above 2147483647, the largest signed 32-bit
    // integer, and must be refused for Partition, not wrapped.
    const WeakCase cases[] = {
        {"MaxSize: \"12\"", "MaxSize", "12"},
        {"MaxSize: 12", "MaxSize", "12"},
        {"MaxSize: true", "MaxSize", "1"},
        {"MaxSize: \"\"", "MaxSize", "0"},
        {"MaxSize: 2.9", "MaxSize", "2"},
        {"Compress: 1", "Compress", "true"},
        {"Compress: 0", "Compress", "false"},
        {"Compress: \"t\"", "Compress", "true"},
        {"Compress: \"T\"", "Compress", "true"},
        {"Compress: \"TRUE\"", "Compress", "true"},
        {"Compress: \"True\"", "Compress", "true"},
        {"Compress: \"F\"", "Compress", "false"},
        {"Compress: \"False\"", "Compress", "false"},
        {"Compress: \"\"", "Compress", "false"},
        {"Compress: yes", "Compress", "ERROR"},
        {"Filename: 42", "Filename", "42"},
        {"Filename: true", "Filename", "1"},
        {"Filename: false", "Filename", "0"},
        {"Filename: a.log", "Filename", "a.log"},
        {"Partition: \"7\"", "Partition", "7"},
        {"Partition: 3000000000", "Partition", "ERROR"},
        {"MaxSize: abc", "MaxSize", "ERROR"},
        {"MaxSize: [1]", "MaxSize", "ERROR"},
        {"Addrs: 127.0.0.1:9092,127.0.0.1:9093", "Addrs", "[127.0.0.1:9092][127.0.0.1:9093]"},
        {"Addrs: \"a, b\"", "Addrs", "[a][ b]"},
        {"Addrs: \"\"", "Addrs", ""},
        {"Addrs: [x, y]", "Addrs", "[x][y]"},
        {"Addrs: 9092", "Addrs", "[9092]"},
        {"Addrs: {a: 1}", "Addrs", "ERROR"},
    };
    for (const auto& c : cases) {
        const std::string section =
            std::string(c.key) == "Partition" || std::string(c.key) == "Addrs" ? "LogKafkaConfig"
                                                                               : "LogFileConfig";
        const std::string yaml = "Logger:\n  " + section + ":\n    " + c.yaml + "\n";
        if (std::string(c.want) == "ERROR") {
            EXPECT_THROW(decode(yaml), std::runtime_error) << c.yaml;
            continue;
        }
        conf::QELConfig cfg;
        // ASSERT ends the whole test at the first unexpected throw, because cfg would then hold no
        // decoded value to compare.
        ASSERT_NO_THROW(cfg = decode(yaml)) << c.yaml;
        EXPECT_EQ(field(cfg, c.key), c.want) << c.yaml;
    }
}

TEST(ConfigDecode, ErrorNamesTheKey) {
    try {
        decode("Logger:\n  LogFileConfig:\n    MaxSize: abc\n");
        FAIL() << "no fault";
    } catch (const std::runtime_error& e) {
        // The full dotted path is required, since MaxSize alone would not say which section holds
        // the bad value. The rest of the message is left free.
        EXPECT_THAT(e.what(), testing::HasSubstr("Logger.LogFileConfig.MaxSize"));
    }
}

}  // namespace
