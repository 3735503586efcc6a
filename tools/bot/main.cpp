// kz4-bot: players that go through the game's whole cycle against a running server, keep an
// exact ledger of every player and check each reply against it.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <unistd.h>

#include "src/KZ4/analysis/exact.h"
#include "src/KZ4/config/axis.h"
#include "tools/bot/player.h"
#include "tools/bot/report.h"

namespace {

// The exact total RTP of a reel-set file.
struct ExactRtp {
    double Policy = 0;  // for the players' choice policy
    double Random = 0;  // with the choice drawn at random, as the server's controls report it
};

// The exact RTP of the file; nullopt (with a message) when the file cannot serve a spin.
std::optional<ExactRtp> exactRtp(const std::string& file, int choice) {
    // The analysis may throw, and so does at() below when the report lacks the choice; the caller
    // then gets nullopt as for a file that cannot be read.
    try {
        const utils::Result<kz4::config::AxisConfig> reels = kz4::config::ReadAxisConfig(file);
        if (!reels) {
            std::cerr << reels.Error() << "\n";
            return std::nullopt;
        }
        const kz4::analysis::ExactReport exact = kz4::analysis::AnalyseConfig(*reels);
        ExactRtp out;
        out.Random = exact.RandomRtpBuilt;
        // Choice 0 is the random policy, so both figures are then the same; choices 1 to 5 sit at
        // indices 0 to 4.
        out.Policy = choice == 0 ? exact.RandomRtpBuilt
                                 : exact.Choices.at(static_cast<size_t>(choice - 1)).RtpBuilt;
        return out;
    } catch (const std::exception& e) {
        std::cerr << file << ": " << e.what() << "\n";
        return std::nullopt;
    }
}

}  // namespace

namespace {

// Reads the options, works out the exact RTP of each --reels file, plays the run and writes the
// report. A bad url or reel-set file ends it with 2 before a request is sent; problems found in
// play, or a JSON file that cannot be written, give 1. CLI11_PARSE returns by itself for --help
// and bad options, with CLI11's own exit code.
int run(int argc, char** argv) {
    CLI::App app{"Plays KZ4 players against a running server and checks every reply."};
    tools::bot::Options opt;
    std::vector<std::string> urls;
    std::string policy = "random";
    std::vector<std::string> reels;
    std::string jsonFile;
    bool json = false;
    app.add_option("--url", urls,
                   "server address, http://HOST:PORT (default http://127.0.0.1:8080); repeated, "
                   "for servers that share one player store: request k of player i goes to url "
                   "(k + i) mod n, so that consecutive requests of a player, its login included, "
                   "land on different servers, each on a keep-alive connection of its own; a "
                   "request a server leaves unanswered (not sent, or its connection ended before "
                   "the reply's first byte) goes on to the next url in turn, counted as a "
                   "failover")
        ->allow_extra_args(false);
    // The lower bounds of 1 here and for --rounds also keep plannedRounds, a divisor in tick, from
    // being zero.
    app.add_option("--players", opt.Players, "players playing at once")
        ->check(CLI::Range(1, 10000));
    app.add_option("--rounds", opt.Rounds, "spins per player (per session with --duration)")
        ->check(CLI::Range(int64_t{1}, int64_t{1} << 40));
    app.add_option("--duration", opt.DurationSeconds,
                   "play this many seconds, each player logging in again after its rounds")
        ->check(CLI::Range(0.0, 1e7));
    app.add_option("--bet", opt.Bet, "bet of every spin and purchase")->check(CLI::Range(0.0, 1e6));
    app.add_option("--choice-policy", policy, "free-game choice: 1 to 5, or random")
        ->check(CLI::IsMember({"1", "2", "3", "4", "5", "random"}));
    app.add_option("--buy-rate", opt.BuyRate, "chance of a purchase request before a spin")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--seed", opt.Seed, "seed of the players' decisions");
    app.add_option("--threads", opt.Threads, "I/O threads")->check(CLI::Range(1u, 64u));
    app.add_option("--reels", reels,
                   "reel-set file whose exact RTP is shown beside the observed; repeated, player "
                   "i plays on file i mod n and each file is reported apart (the server needs "
                   "KZ4.Dev.Enable: true and every file loaded under its name)")
        ->check(CLI::ExistingFile)
        ->allow_extra_args(false);
    app.add_flag("--json", json, "write the report as one JSON object");
    app.add_option("--json-file", jsonFile, "also write the JSON report to this file");
    app.add_flag("--fail-fast", opt.FailFast, "stop at the first error or mismatch");
    app.add_flag("--verbose", opt.Verbose, "logins and every problem on stderr as they happen");
    CLI11_PARSE(app, argc, argv);
    if (urls.empty()) {
        urls.emplace_back("http://127.0.0.1:8080");
    }
    opt.Servers.clear();
    opt.Servers.reserve(urls.size());
    for (const std::string& url : urls) {
        tools::bot::Server server;
        server.Url = url;
        if (!tools::bot::ParseUrl(url, server.Host, server.Port)) {
            std::cerr << "--url must be http://HOST:PORT, not " << url << "\n";
            return 2;
        }
        opt.Servers.push_back(std::move(server));
    }
    // IsMember has let through just random and 1 to 5, so stoi gets a digit; 0 makes each player
    // draw its choices.
    opt.Choice = policy == "random" ? 0 : std::stoi(policy);

    tools::bot::Report report;
    report.Url = urls.front();
    // A single file only adds its exact figure to the report. opt.Sets stays empty, so no player
    // is moved to that set, and the comparison means something only if the server already plays
    // it.
    if (reels.size() == 1) {
        const std::optional<ExactRtp> exact = exactRtp(reels.front(), opt.Choice);
        if (!exact) {
            return 2;
        }
        report.ExactRtp = exact->Policy;
        report.ReelsFile = reels.front();
    }
    if (reels.size() >= 2) {
        // The server knows a set by its file name alone.
        std::set<std::string> names;
        for (const std::string& file : reels) {
            const std::string name = std::filesystem::path(file).filename().string();
            // For example, a/r1 and b/r1 both come down to r1, so the second insert fails.
            if (!names.insert(name).second) {
                std::cerr << "--reels: two files are named " << name
                          << "; the server tells its reel sets apart by file name\n";
                return 2;
            }
            const std::optional<ExactRtp> exact = exactRtp(file, opt.Choice);
            if (!exact) {
                return 2;
            }
            // Both lists must keep the same order: player i plays entry i mod n, and its figures
            // are added up under that index. The players compare Random with the server's figure
            // at login, whatever the choice policy, while the report takes Policy.
            opt.Sets.push_back({name, exact->Random});
            report.Sets.push_back({file, exact->Policy});
        }
    }

    tools::bot::Progress progress;
    const bool terminal = isatty(STDERR_FILENO) != 0;
    const double plannedRounds = static_cast<double>(opt.Players) * static_cast<double>(opt.Rounds);
    // Called on an I/O thread during play, so it reads the counts through the atomics of progress.
    // With --duration the fraction is of time, 30 s of 120 being 0.25; otherwise it is of rounds,
    // 500 of 10 × 100 being 0.5.
    auto tick = [&](double seconds) {
        const uint64_t rounds = progress.Rounds.load();
        const double fraction = opt.DurationSeconds > 0
                                    ? seconds / opt.DurationSeconds
                                    : static_cast<double>(rounds) / plannedRounds;
        std::fputs(
            tools::bot::ProgressLine(fraction, rounds, seconds, progress.Problems.load()).c_str(),
            stderr);
        std::fflush(stderr);
    };
    report.Opt = opt;
    // Blocks until the last player has finished, and fills in Seconds. Without a terminal the
    // callback is empty and Run skips it, which keeps progress lines out of a redirected stderr.
    report.Figures = tools::bot::Run(opt, progress, report.Seconds,
                                     terminal ? std::function<void(double)>(tick) : nullptr);
    if (terminal) {
        std::fputs("\r\033[K", stderr);
    }
    // Stop is set by SIGINT or SIGTERM, but also by --fail-fast and by a failed move to a reel
    // set, so Interrupted covers all of these.
    report.Interrupted = progress.Stop.load();
    if (report.Figures.Errors.count("reelset") > 0) {
        std::cerr << "kz4-bot: stopped: a player could not be put on its reel set (the report's "
                     "examples say why); the server needs KZ4.Dev.Enable: true and every --reels "
                     "file loaded under its name (KZ4.Game.ReelSet, KZ4.Game.ReelSets)\n";
    }
    const std::string jsonText = tools::bot::ToJson(report);
    std::cout << (json ? jsonText : tools::bot::ToText(report)) << std::flush;
    if (!jsonFile.empty()) {
        std::ofstream out(jsonFile);
        out << jsonText;
        // Flushing brings out write errors while they can still change the exit status; a file
        // that could not be opened fails here too.
        if (!out.flush()) {
            std::cerr << "cannot write " << jsonFile << "\n";
            return 1;
        }
    }
    return tools::bot::Problems(report.Figures) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "kz4-bot: " << e.what() << "\n";
        return 1;
    }
}
