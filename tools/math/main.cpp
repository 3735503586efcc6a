// kz4-math: exact figures, a PAR sheet, Monte Carlo runs and an HTML report of a reel-set file;
// raw output of the random streams for external test batteries.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <unistd.h>

#include "lib/utils/digest.h"
#include "src/KZ4/analysis/exact.h"
#include "src/KZ4/config/axis.h"
#include "tools/math/html.h"
#include "tools/math/monte_carlo.h"
#include "tools/math/par.h"
#include "tools/math/report.h"
#include "tools/math/rng.h"

namespace {

// Draws a progress bar on stderr until done reaches total or stop is set.
void showProgress(const std::atomic<uint64_t>& done,
                  uint64_t total,
                  const std::atomic<bool>& stop) {
    // Must equal the number of # characters in the format call below, because a filled bar prints
    // that many of them.
    constexpr int width = 40;
    // Only stop ends this loop; a finished count just leaves a full bar. The flag is tested once
    // per pass, so a join can wait about 200 ms.
    while (!stop.load()) {
        // A total of 0 counts as complete, which avoids dividing by zero. The workers add to done
        // in batches of 16384 spins, so the bar moves in jumps.
        const double frac = total == 0 ? 1
                                       : static_cast<double>(done.load(std::memory_order_relaxed)) /
                                             static_cast<double>(total);
        // At 5000 of 20000 spins frac is 0.25, so 10 marks and 30 spaces are printed, then 25.0%.
        const int filled = static_cast<int>(frac * width);
        std::fprintf(stderr, "\r[%.*s%*s] %5.1f%%", filled,
                     "########################################", width - filled, "", frac * 100);
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The bar line takes 49 columns (brackets, 40 cells, a space, the percentage), so 50 spaces
    // wipe it before the report is printed.
    std::fprintf(stderr, "\r%*s\r", width + 10, "");
    std::fflush(stderr);
}

// Returns the process exit code: 0 on success, 1 when reading, computing or writing fails, 2 when
// no reel-set file is given. Argument errors return the parser's own code.
int run(int argc, char** argv) {
    CLI::App app{"Exact figures, a PAR sheet and Monte Carlo runs of a KZ4 reel-set file."};
    app.set_version_flag("--version", "kz4-math " + std::string(tools::math::ToolVersion));
    std::string file;
    std::string html;
    std::string par;
    uint64_t rngDraws = 1000000;
    std::string stream;
    uint64_t bytes = 0;
    // The options required here are demanded only when the subcommand is used, so a plain report
    // run needs neither.
    CLI::App* rng = app.add_subcommand(
        "rng", "write raw 64-bit outputs (little-endian) of a random stream to standard output");
    rng->add_option("stream", stream, "fallback, or a default-set stream (RealAxisCol1...)")
        ->required()
        ->check(CLI::IsMember(tools::math::RngStreamNames()));
    rng->add_option("--bytes", bytes, "bytes to write (0: until the reader stops)")->required();
    uint64_t mcSpins = 0;
    std::string policy = "1";
    // hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the
    // default usable.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    uint64_t seed = 0;
    bool json = false;
    // Not marked as required, since the rng subcommand runs without a file; the check is made by
    // hand after that branch.
    app.add_option("file", file, "reel-set file (JSON)")->check(CLI::ExistingFile);
    app.add_option("--html", html, "also write the report as one HTML page to this file");
    app.add_option("--par", par,
                   "also write the PAR sheet (every paying combination with its hits, "
                   "probability, pay and part of the RTP) as CSV to this file");
    app.add_option("--rng-draws", rngDraws, "draws per random-stream test (0: no tests)");
    app.add_option("--mc", mcSpins, "also play this many paid spins through the spin engine");
    app.add_option("--policy", policy, "the player's free-game choice: 1 to 5, or random")
        ->check(CLI::IsMember({"1", "2", "3", "4", "5", "random"}));
    app.add_option("--threads", threads, "Monte Carlo threads (default: hardware threads)")
        ->check(CLI::Range(1u, 1024u));
    app.add_option("--seed", seed, "Monte Carlo seed (default: random)");
    app.add_flag("--json", json, "write one JSON object instead of the table");
    // On a parse error, and for help or version requests, this macro returns from run.
    CLI11_PARSE(app, argc, argv);
    // Standard output carries raw bytes here, so messages go to stderr and the branch returns
    // before any report is printed.
    if (rng->parsed()) {
        try {
            return tools::math::WriteRawStream(stream, bytes, stdout) ? 0 : 1;
        } catch (const std::exception& e) {
            std::cerr << "kz4-math: " << e.what() << "\n";
            return 1;
        }
    }
    if (file.empty()) {
        std::cerr << "file is required\n" << app.help();
        return 2;
    }

    const utils::Result<kz4::config::AxisConfig> reels = kz4::config::ReadAxisConfig(file);
    if (!reels) {
        std::cerr << reels.Error() << "\n";
        return 1;
    }
    // Refers into reels, which must stay alive as long as cfg is used.
    const kz4::config::AxisConfig& cfg = *reels;

    try {
        tools::math::Report report;
        report.File = file;
        utils::Result<std::string> sha = utils::FileSha256(file);
        if (!sha) {
            throw std::runtime_error(sha.Error());
        }
        report.Sha256 = std::move(sha).Value();
        report.Exact = kz4::analysis::AnalyseConfig(cfg);
        report.BaseWins = kz4::analysis::WinDistribution(cfg.Reels[0]);
        if (rngDraws > 0) {
            report.Rng = tools::math::TestServedStreams(cfg, rngDraws);
        }
        if (mcSpins > 0) {
            // Tests whether the option was given, not its value, so an explicit seed of 0 is kept.
            // Repeating a run takes the same thread count too, as each thread plays its own share
            // on its own stream.
            if (app.count("--seed") == 0) {
                seed = std::random_device{}();
            }
            std::atomic<uint64_t> done{0};
            // Policy 0 means a random choice for each feature; the parser has already limited the
            // other texts to 1 to 5, so stoll gets a valid number.
            report.McRun = {
                .Spins = mcSpins,
                .Policy = policy == "random" ? 0 : std::stoll(policy),
                .Threads = threads,
                .Seed = seed,
                // The win counts, stop counts and trace are shown by the page and the JSON
                // only; the plain table's run skips them (the same draws, a faster run).
                .Detail = json || !html.empty(),
                .TracePoints = json || !html.empty() ? size_t{200} : 0,
                .Done = &done,
            };
            std::atomic<bool> stop{false};
            std::thread progress;
            // With stderr redirected no thread is started, which keeps control characters out of
            // logs and leaves progress not joinable.
            if (isatty(STDERR_FILENO)) {
                progress = std::thread(showProgress, std::cref(done), mcSpins, std::cref(stop));
            }
            report.Mc = tools::math::RunMonteCarlo(cfg, report.McRun);
            // Has to come before the join, which would otherwise wait forever.
            stop = true;
            if (progress.joinable()) {
                progress.join();
            }
            report.Stops = tools::math::TestStops(cfg, *report.Mc);
        }
        // Both files are written before the report is printed, so a failed write ends with code 1
        // and nothing on standard output.
        if (!par.empty()) {
            std::ofstream out(par, std::ios::binary | std::ios::trunc);
            tools::math::WriteParCsv(out, tools::math::ParSheet(cfg, report.Exact));
            // Closing flushes the buffer, so the test after it catches late write errors as well
            // as a failed open.
            out.close();
            if (!out) {
                std::cerr << "kz4-math: cannot write " << par << "\n";
                return 1;
            }
        }
        if (!html.empty()) {
            std::ofstream out(html, std::ios::binary | std::ios::trunc);
            out << tools::math::ToHtml(report);
            // Closed before the test for the same reason as the PAR file.
            out.close();
            if (!out) {
                std::cerr << "kz4-math: cannot write " << html << "\n";
                return 1;
            }
        }
        if (json) {
            std::cout << tools::math::ToJson(report);
        } else {
            tools::math::PrintText(std::cout, report);
        }
    } catch (const std::exception& e) {
        std::cerr << "kz4-math: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

// Catches what run throws outside its own try blocks, such as while setting up options or reading
// the reel set.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "kz4-math: " << e.what() << "\n";
        return 1;
    }
}
