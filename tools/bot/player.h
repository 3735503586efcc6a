#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bot/stats.h"

// Players that go through the game's whole cycle over HTTP, each on its own keep-alive
// connection to every server it plays against, all as coroutines on a few threads.
namespace tools::bot {

// DevReelSet is called only when the players play on several reel sets.
enum Route : int {
    Login,
    Spin,
    GetInfo,
    GetFreeInfo,
    PlayerSelect,
    BuyFree,
    Heart,
    DevReelSet,
    RouteCount
};

inline constexpr std::array<std::string_view, RouteCount> RouteNames = {
    "auth", "spin", "getInfo", "getFreeInfo", "playerSelect", "buyFree", "heart", "reelset"};

// A reel set some of the players play on.
struct PlayedSet {
    std::string Name;      // the file name the server loaded it under (in its config/kz4/)
    double RandomRtp = 0;  // its exact RTP with the choice drawn at random, as the bot worked it
                           // out from its copy; the server's /kz4/dev/reelset reply must agree
};

// A server the players play against.
struct Server {
    std::string Url;   // as given on the command line
    std::string Host;  // for the resolver and the Host header
    std::string Port;
};

struct Options {
    // One or more. With two or more they stand behind one player store: request k of player i
    // goes to Servers[ServerFor(i, k, n)], each server on a keep-alive connection of its own, and
    // a request that server leaves unanswered (it could not be sent, or the connection ended
    // before the reply's first byte) goes on to the next servers in turn.
    std::vector<Server> Servers = {{"http://127.0.0.1:8080", "127.0.0.1", "8080"}};
    int Players = 8;
    int64_t Rounds = 300;        // spins per session
    double DurationSeconds = 0;  // > 0: sessions repeat until this much time has passed
    double Bet = 2;
    int Choice = 0;         // the free-game choice taken every time, 1 to 5; 0 draws one
    double BuyRate = 0.01;  // chance of a purchase request before a spin
    int HeartEvery = 25;    // rounds between heartbeats
    int InfoEvery = 50;     // rounds between getInfo and getFreeInfo checks
    uint64_t Seed = 1;      // the players' decisions (not the game's outcomes)
    unsigned Threads = 1;
    std::chrono::milliseconds Timeout{10000};  // per request
    bool FailFast = false;                     // stop every player at the first error or mismatch
    bool Verbose = false;                      // logins and every problem on stderr as they happen
    // Two or more: after each login player i is put on Sets[i mod n] through /kz4/dev/reelset.
    // Fewer: the players play on the server's own set and the route is never called.
    std::vector<PlayedSet> Sets;
};

// The server of a player's request: request k (counted from 0 over the whole run, the first
// login included) of player i goes to server (k + i) mod servers, so that consecutive requests of
// a player land on different servers and the players' first logins spread over all of them.
// servers > 0.
size_t ServerFor(int player, uint64_t request, size_t servers);

// One reel set's share of the play when the players play on several.
struct SetFigures {
    uint64_t Players = 0;
    RtpEstimate Rtp;  // the paid rounds of its players
};

// What the players saw. Counters are summed over players.
struct Stats {
    std::array<LatencyHistogram, RouteCount> Latency;
    std::map<std::string, uint64_t> Errors;      // kind -> count
    std::map<std::string, uint64_t> Mismatches;  // reply field -> count
    std::vector<std::string> Examples;           // the first problems, described
    uint64_t Rounds = 0;                         // spins of the planned rounds
    uint64_t ExtraSpins = 0;  // spins that finished a feature after a session's rounds
    uint64_t Sessions = 0;    // logins that went on to play
    uint64_t Choices = 0;     // free-game choices taken
    uint64_t FreeSpins = 0;
    uint64_t Purchases = 0;          // purchase requests the server took
    uint64_t PurchasesRefused = 0;   // purchase requests it refused, as foreseen
    uint64_t PurchaseSpins = 0;      // spins that paid a bought series
    uint64_t FreePurchaseSpins = 0;  // of those, the ones played as free spins too
    uint64_t Declined = 0;           // spins refused for balance ("server.bz"), as foreseen
    // Requests passed on to the next server after theirs left them unanswered (several servers
    // only): one per further try.
    uint64_t Failovers = 0;
    RtpEstimate Rtp;
    std::vector<SetFigures> Sets;  // one per Options::Sets entry when there are two or more
};

// Adds from's figures to into's, Sets entry by entry.
void Merge(Stats& into, const Stats& from);

inline constexpr size_t MaxExamples = 20;

// Shared by the players and whoever watches them.
struct Progress {
    std::atomic<uint64_t> Rounds{0};
    std::atomic<uint64_t> Problems{0};  // errors and mismatches
    std::atomic<bool> Stop{false};
};

// Plays opt.Players players until their rounds are done, the duration has passed, or
// progress.Stop is set (SIGINT and SIGTERM set it too). tick, when given, is called about four
// times a second with the time played. Returns the merged figures (with two or more opt.Sets,
// each set's players and their paid rounds in Stats::Sets) and the seconds played. A player that
// cannot be put on its set records a "reelset" error (or its transport error) and stops the run.
Stats Run(const Options& opt,
          Progress& progress,
          double& seconds,
          const std::function<void(double)>& tick = {});

}  // namespace tools::bot
