#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bot/player.h"

// The bot's report: what was played, how fast, what went wrong, and the observed return beside
// the exact one.
namespace tools::bot {

// A reel set the players play on, when they play on several, with its exact RTP.
struct SetReport {
    std::string File;     // the --reels file as given
    double ExactRtp = 0;  // for the players' choice policy
};

struct Report {
    std::string Url;  // the first --url as given; Opt.Servers holds them all
    Options Opt;
    Stats Figures;
    double Seconds = 0;
    bool Interrupted = false;        // stopped by a signal or by the first problem
    std::optional<double> ExactRtp;  // for the players' choice policy, from the reel-set file
    std::string ReelsFile;
    std::vector<SetReport> Sets;  // two or more --reels: set i's play is Figures.Sets[i]
};

// Errors plus mismatches.
uint64_t Problems(const Stats& s);

// {url host:port} -> host and port; false when the text is not http://HOST:PORT[/].
bool ParseUrl(std::string_view url, std::string& host, std::string& port);

// The exact RTP to hold the observed one of all players against when they play on several sets:
// each set's exact RTP weighted by its players' paid stakes. nullopt before any stake or with
// fewer than two sets.
std::optional<double> MixedExactRtp(const Report& r);

// One JSON object (camelCase keys), ending in a line feed. "url" is Report::Url; with two or
// more servers "urls" follows it and lists every one in order, and "failovers" counts the
// requests passed on. With several sets, "reelSets" lists each set's file, players and RTP, and
// "rtp.exact" is MixedExactRtp.
std::string ToJson(const Report& r);

// A few lines for a person; the first names every server, and with several a line counts the
// failovers.
std::string ToText(const Report& r);

// A progress line for a terminal: a bar, the rounds, their rate and the problems so far. fraction
// is the share done (of rounds, or of the duration).
std::string ProgressLine(double fraction, uint64_t rounds, double seconds, uint64_t problems);

}  // namespace tools::bot
