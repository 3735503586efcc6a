/*
 * Checks how a configuration path is formed, what the command line resolves to, and what loading a
 * file returns. The ConfigPath tests work on strings with an invented root, so they need no files.
 * The ConfigFiles tests build a small directory tree and move the process into it, because the
 * command-line parser starts from the working directory. Results are compared as whole paths,
 * while usage texts are searched for the parts that matter.
 */
#include "conf/conf.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A leading slash counts in the first non-empty part alone. In the first case the two ".." remove
// kz4 and src, leaving /srv/game. Below "/" there is nothing left to remove, so ".." is dropped; a
// relative path keeps it.
TEST(ConfigPath, JoinNeverRestartsAtASeparator) {
    EXPECT_EQ(conf::JoinPath({"/srv/game/src/kz4", "../../conf", "server.yml"}),
              "/srv/game/conf/server.yml");
    EXPECT_EQ(conf::JoinPath({"/r/a/b", "../../conf", "/etc/game.yml"}), "/r/conf/etc/game.yml");
    EXPECT_EQ(conf::JoinPath({"/", "../../conf", "x"}), "/conf/x");
    EXPECT_EQ(conf::JoinPath({"", "../../conf", "x.yml"}), "../../conf/x.yml");
}

TEST(ConfigPath, ResolutionTable) {
    const std::string root = "/r/src/KZ4";

    struct Case {
        std::string first;  // the file's name: the first argument, or server.yml
        std::vector<std::string> args;
        std::string want;
    };

    // "--config=other.yml" does not end in "config", so the whole list goes to the parser. With
    // the bare option, just that word and its value go, which is why "extra" and even "-x" cause
    // no error after it.
    const Case cases[] = {
        {"server.yml", {}, "/r/conf/server.yml"},
        {"prod.yml", {"prod.yml"}, "/r/conf/prod.yml"},
        {"--config", {"--config", "other.yml"}, "/r/conf/other.yml"},
        {"--config=other.yml", {"--config=other.yml"}, "/r/conf/other.yml"},
        {"prod.yml", {"prod.yml", "--config", "other.yml"}, "/r/conf/other.yml"},
        {"--config", {"--config", "/etc/game.yml"}, "/r/conf/etc/game.yml"},
        {"a.yml", {"a.yml", "--config", "b.yml", "extra"}, "/r/conf/b.yml"},
        {"a.yml", {"a.yml", "--config", "b.yml", "-x"}, "/r/conf/b.yml"},
        // The option's word as the last argument has no value: it counts as absent.
        {"a.yml", {"a.yml", "--config"}, "/r/conf/a.yml"},
    };
    for (const auto& c : cases) {
        const auto got = conf::ResolveConfigPath(root, c.first, "config", c.args);
        ASSERT_TRUE(got.Ok()) << testing::PrintToString(c.args) << ": " << got.Error();
        EXPECT_EQ(got->Path, c.want) << testing::PrintToString(c.args);
        EXPECT_EQ(got->Help, "") << testing::PrintToString(c.args);
    }
}

// A bad command line fails with the parser's message and the usage text, which names the option,
// its description and its default; a help request is no failure but gives only the usage text.
TEST(ConfigPath, BadCommandLineAndHelpGiveTheUsage) {
    const std::string root = "/r/src/KZ4";

    struct Case {
        std::vector<std::string> args;
        const char* message;  // in the parser's message
    };

    const Case bad[] = {
        {{"-x"}, "-x"},
        {{"-config", "a.yml"}, "-config"},
        {{"--nope"}, "nope"},
    };
    for (const auto& c : bad) {
        const auto got = conf::ResolveConfigPath(root, c.args.front(), "config", c.args);
        ASSERT_FALSE(got.Ok()) << c.args.front() << " resolved to " << got->Path;
        EXPECT_THAT(got.Error(), testing::HasSubstr(c.message));
        EXPECT_THAT(got.Error(), testing::HasSubstr("--config"));
        EXPECT_THAT(got.Error(), testing::HasSubstr("config file"));
        // The first argument also serves as the default file name, so the default shown in the
        // usage text is that argument under /r/conf.
        EXPECT_THAT(got.Error(), testing::HasSubstr("/r/conf/" + c.args.front()));
    }

    const auto help = conf::ResolveConfigPath(root, "--help", "config", {"--help"});
    ASSERT_TRUE(help.Ok()) << help.Error();
    EXPECT_EQ(help->Path, "");
    EXPECT_THAT(help->Help, testing::HasSubstr("--config"));
    EXPECT_THAT(help->Help, testing::HasSubstr("config file"));
    EXPECT_THAT(help->Help, testing::HasSubstr("--version"));

    // The version flag is looked for in the full argument list before parsing, so it is found even
    // behind "--config a.yml", where the parser would not receive it.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"--config", "a.yml", "--version"}, {"a.yml", "--version"}}) {
        const auto version = conf::ResolveConfigPath(root, args.front(), "config", args);
        ASSERT_TRUE(version.Ok()) << version.Error();
        EXPECT_TRUE(version->Version) << args.back();
        EXPECT_EQ(version->Path, "");
    }
}

// A folder with conf/ beside src/KZ4/, the working directory of a server started in src/KZ4; the
// previous working directory comes back at the end.
class ConfigFiles : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of one another's
        // directories.
        dir = fs::temp_directory_path() / ("kz4conf" + std::to_string(getpid()));
        fs::create_directories(dir / "src/KZ4");
        fs::create_directories(dir / "conf");
        old = fs::current_path();
        fs::current_path(dir / "src/KZ4");
    }

    void TearDown() override {
        // Leave the directory before deleting it, so that the process is not left in one that no
        // longer exists.
        fs::current_path(old);
        fs::remove_all(dir);
    }

    void write(const std::string& name, const std::string& text) const {
        // The temporary stream closes at the end of the statement, so the text is on disk before a
        // test loads it.
        std::ofstream(dir / "conf" / name) << text;
    }

    std::string confPath(const std::string& name) const {
        // The working directory is reported with symbolic links resolved, and the temporary
        // directory may be reached through one; canonical makes both sides agree. It needs the
        // directory to exist. An empty name gives conf/ with a trailing slash.
        return (fs::canonical(dir) / "conf" / name).string();
    }

    fs::path dir;
    fs::path old;
};

TEST_F(ConfigFiles, CommandLineNamesTheFileInTheConfigurationFolder) {
    struct Case {
        std::vector<std::string> args;
        std::string want;  // the file's name in conf/
    };

    const Case cases[] = {
        {{}, "server.yml"},
        {{"prod.yml"}, "prod.yml"},
        {{"--config", "other.yml"}, "other.yml"},
    };
    for (const auto& c : cases) {
        const auto got = conf::ParseCommandLine(c.args);
        ASSERT_TRUE(got.Ok()) << got.Error();
        EXPECT_EQ(got->Path, confPath(c.want)) << testing::PrintToString(c.args);
    }
}

TEST_F(ConfigFiles, LoadReadsTheFileOrGivesTheReadConfigErrorLine) {
    // The quoted '12' is text to the decoder, so this also covers a number read from text.
    write("good.yml", "KZ4:\n  Server:\n    Listen: 127.0.0.1:9000\n    MaxPlayers: '12'\n");
    write("bad.yml", "KZ4: [unclosed\n");

    const auto good = conf::LoadConfig(confPath("good.yml"));
    ASSERT_TRUE(good.Ok()) << good.Error();
    EXPECT_EQ(good->KZ4.Server.Listen, "127.0.0.1:9000");
    EXPECT_EQ(good->KZ4.Server.MaxPlayers, 12);

    struct Case {
        std::string path;
        const char* line;  // the whole fault text
    };

    // The prefix and the reason join without a space, hence "erroropen" and "errorread". The last
    // case is the folder itself, which must be refused and not read as an empty file.
    const Case failing[] = {
        {confPath("") + "missing.yml",
         R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} read config erroropen .*/conf/missing\.yml: No such file or directory$)"},
        {confPath("bad.yml"),
         R"(^[0-9/]{10} [0-9:]{8} read config errorWhile parsing config: .+$)"},
        {confPath(""), R"(^[0-9/]{10} [0-9:]{8} read config errorread .*/conf/?: Is a directory$)"},
    };
    for (const auto& c : failing) {
        const auto got = conf::LoadConfig(c.path);
        ASSERT_FALSE(got.Ok()) << c.path;
        EXPECT_THAT(got.Error(), testing::MatchesRegex(c.line)) << c.path;
    }
}

}  // namespace
