/*
 * Turns the figures of a finished run into a JSON object or a text summary, and also parses server
 * urls and draws the progress line. ToJson and ToText read the same Report and take their derived
 * numbers from shared helpers: Interval for the RTP, Quantile for latencies, MixedExactRtp for
 * several reel sets and Problems for the verdict. Keeping the arithmetic in those helpers is what
 * makes the two formats agree. Report.Sets and Figures.Sets are matched by index, and setFigures
 * covers the case where the second is shorter. Nothing here changes the report or keeps state
 * between calls.
 */
#include "tools/bot/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace tools::bot {

namespace {

double millis(uint64_t micros) {
    return static_cast<double>(micros) / 1000.0;
}

uint64_t spins(const Stats& s) {
    return s.Rounds + s.ExtraSpins;
}

// Zero elapsed time gives a rate of 0. Dividing would give infinity or NaN, which the JSON writer
// refuses by default, leaving a key with no value.
double perSecond(uint64_t n, double seconds) {
    return seconds > 0 ? static_cast<double>(n) / seconds : 0;
}

// Each histogram's Total goes up by one per recorded latency, so the sum over the routes is the
// number of timed requests.
uint64_t requests(const Stats& s) {
    uint64_t n = 0;
    for (const LatencyHistogram& h : s.Latency) {
        n += h.Total;
    }
    return n;
}

// A positive Choice is a fixed pick and is shown as its number; zero or below reads as "random".
std::string policyName(const Options& o) {
    return o.Choice > 0 ? std::to_string(o.Choice) : "random";
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The paid rounds, the observed RTP and, once it is finite, its interval's ends.
void writeRtp(JsonWriter& w, const RtpEstimate& e) {
    const RtpInterval rtp = Interval(e);
    w.Key("paidRounds");
    w.Uint64(e.Rounds);
    w.Key("observed");
    w.Double(rtp.Rtp);
    // With no stake or fewer than two rounds the half-width is infinite, which the writer can't
    // emit as a number. The two ends are then left out, so a reader of the JSON must treat "low"
    // and "high" as optional.
    if (std::isfinite(rtp.HalfWidth)) {
        w.Key("low");
        w.Double(rtp.Rtp - rtp.HalfWidth);
        w.Key("high");
        w.Double(rtp.Rtp + rtp.HalfWidth);
    }
}

// Set i's share of the play; none when the run ended before the players were counted by set.
SetFigures setFigures(const Report& r, size_t i) {
    return i < r.Figures.Sets.size() ? r.Figures.Sets[i] : SetFigures{};
}

}  // namespace

// Adds up occurrences, not kinds: one error seen three times and one mismatch seen twice make 5.
// Both reports pass only when this is 0.
uint64_t Problems(const Stats& s) {
    uint64_t n = 0;
    for (const auto& [k, c] : s.Errors) {
        n += c;
    }
    for (const auto& [k, c] : s.Mismatches) {
        n += c;
    }
    return n;
}

std::optional<double> MixedExactRtp(const Report& r) {
    if (r.Sets.size() < 2) {
        return std::nullopt;
    }
    double stake = 0;
    double expected = 0;
    for (size_t i = 0; i < r.Sets.size(); ++i) {
        // The weight is the stake and not the round count, because the observed RTP is also a
        // ratio of sums. Stakes of 100 and 300 on sets with exact RTPs of 0.9 and 0.96 give (90 +
        // 288) / 400 = 0.945.
        const double setStake = setFigures(r, i).Rtp.Stake;
        stake += setStake;
        expected += setStake * r.Sets[i].ExactRtp;
    }
    // Written as a negation so that a NaN stake is turned away along with zero, before the
    // division.
    if (!(stake > 0)) {
        return std::nullopt;
    }
    return expected / stake;
}

// host and port are written only after every check has passed, so a refused url leaves the
// caller's strings as they were.
bool ParseUrl(std::string_view url, std::string& host, std::string& port) {
    constexpr std::string_view scheme = "http://";
    // substr cuts the length to what is there, so a text shorter than the scheme compares unequal
    // and does not throw. The comparison is case-sensitive.
    if (url.substr(0, scheme.size()) != scheme) {
        return false;
    }
    url.remove_prefix(scheme.size());
    // Only one slash is dropped. A second one, or a path, stays in the text and fails the digit
    // check on the port.
    if (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:9000"
    // splits into "[::1]" and "9000". Without a port, "[::1]" would split before "1]", which the
    // digit check refuses.
    const auto colon = url.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size()) {
        return false;
    }
    const std::string_view p = url.substr(colon + 1);
    // all_of is true for an empty range, so this relies on the test above having refused a url
    // that ends in its colon.
    if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        p.size() > 5) {
        return false;
    }
    host = std::string(url.substr(0, colon));
    // [::1] names an IPv6 address; the resolver wants it bare.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    port = std::string(p);
    return true;
}

// Keys are written in the order of the calls, and every StartObject or StartArray needs its
// matching end before the next sibling key.
std::string ToJson(const Report& r) {
    const Stats& s = r.Figures;
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("url");
    w.String(r.Url.c_str());
    if (r.Opt.Servers.size() >= 2) {
        w.Key("urls");
        w.StartArray();
        for (const Server& server : r.Opt.Servers) {
            w.String(server.Url.c_str());
        }
        w.EndArray();
    }
    w.Key("players");
    w.Int(r.Opt.Players);
    w.Key("roundsPerSession");
    w.Int64(r.Opt.Rounds);
    w.Key("durationSeconds");
    w.Double(r.Opt.DurationSeconds);
    w.Key("bet");
    w.Double(r.Opt.Bet);
    w.Key("choicePolicy");
    w.String(policyName(r.Opt).c_str());
    w.Key("seed");
    w.Uint64(r.Opt.Seed);
    w.Key("seconds");
    w.Double(r.Seconds);
    w.Key("interrupted");
    w.Bool(r.Interrupted);
    w.Key("sessions");
    w.Uint64(s.Sessions);
    w.Key("rounds");
    w.Uint64(s.Rounds);
    w.Key("extraSpins");
    w.Uint64(s.ExtraSpins);
    // The rate counts the extra spins although "rounds" leaves them out: 900 rounds and 100 extra
    // spins in 10 s are reported as 100 per second, not 90.
    w.Key("roundsPerSecond");
    w.Double(perSecond(spins(s), r.Seconds));
    w.Key("requests");
    w.Uint64(requests(s));
    w.Key("requestsPerSecond");
    w.Double(perSecond(requests(s), r.Seconds));
    w.Key("freeSpins");
    w.Uint64(s.FreeSpins);
    w.Key("choices");
    w.Uint64(s.Choices);
    w.Key("purchases");
    w.Uint64(s.Purchases);
    w.Key("purchasesRefused");
    w.Uint64(s.PurchasesRefused);
    w.Key("purchaseSpins");
    w.Uint64(s.PurchaseSpins);
    w.Key("freePurchaseSpins");
    w.Uint64(s.FreePurchaseSpins);
    w.Key("declinedSpins");
    w.Uint64(s.Declined);
    if (r.Opt.Servers.size() >= 2) {
        w.Key("failovers");
        w.Uint64(s.Failovers);
    }

    w.Key("latency");
    w.StartObject();
    for (int i = 0; i < RouteCount; ++i) {
        const LatencyHistogram& h = s.Latency[static_cast<size_t>(i)];
        // This route is listed only if it was used; the other routes appear even with a count of
        // 0, so their keys can be relied on.
        if (i == DevReelSet && h.Total == 0) {
            continue;
        }
        w.Key(std::string(RouteNames[static_cast<size_t>(i)]).c_str());
        w.StartObject();
        w.Key("count");
        w.Uint64(h.Total);
        w.Key("p50Ms");
        w.Double(millis(Quantile(h, 0.5)));
        w.Key("p99Ms");
        w.Double(millis(Quantile(h, 0.99)));
        w.Key("maxMs");
        w.Double(millis(h.Max));
        w.EndObject();
    }
    w.EndObject();

    // Writes one map as an object from key to count. std::map iterates in key order, so equal
    // figures give equal text, and an empty map still yields an empty object.
    auto counts = [&](const char* key, const std::map<std::string, uint64_t>& m) {
        w.Key(key);
        w.StartObject();
        for (const auto& [k, n] : m) {
            w.Key(k.c_str());
            w.Uint64(n);
        }
        w.EndObject();
    };
    counts("errors", s.Errors);
    counts("mismatches", s.Mismatches);
    w.Key("examples");
    w.StartArray();
    for (const std::string& e : s.Examples) {
        w.String(e.c_str());
    }
    w.EndArray();

    w.Key("rtp");
    w.StartObject();
    writeRtp(w, s.Rtp);
    // A single set's exact RTP takes precedence and brings its file name along. The mixed figure
    // belongs to no one file, so it has no "reels". If neither exists, "exact" is absent.
    if (r.ExactRtp) {
        w.Key("exact");
        w.Double(*r.ExactRtp);
        w.Key("reels");
        w.String(r.ReelsFile.c_str());
    } else if (const std::optional<double> mixed = MixedExactRtp(r)) {
        w.Key("exact");
        w.Double(*mixed);
    }
    w.EndObject();
    if (r.Sets.size() >= 2) {
        w.Key("reelSets");
        w.StartArray();
        for (size_t i = 0; i < r.Sets.size(); ++i) {
            const SetFigures share = setFigures(r, i);
            w.StartObject();
            w.Key("file");
            w.String(r.Sets[i].File.c_str());
            w.Key("players");
            w.Uint64(share.Players);
            writeRtp(w, share.Rtp);
            w.Key("exact");
            w.Double(r.Sets[i].ExactRtp);
            w.EndObject();
        }
        w.EndArray();
    }
    // Depends on the problem count alone: an interrupted run without problems is still ok.
    w.Key("ok");
    w.Bool(Problems(s) == 0);
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

std::string ToText(const Report& r) {
    const Stats& s = r.Figures;
    std::string out;
    // snprintf cuts each formatted piece to 255 characters. Text of open length, such as urls, set
    // files and examples, is therefore appended to out directly.
    char line[256];
    auto add = [&](const char* fmt, auto... args) {
        std::snprintf(line, sizeof(line), fmt, args...);
        out += line;
    };
    // Every url on the first line; add's buffer is too short for many.
    out = "kz4-bot against " + r.Url;
    // Starts at 1 because the first server's url has already been written from r.Url.
    for (size_t i = 1; i < r.Opt.Servers.size(); ++i) {
        out.append(", ").append(r.Opt.Servers[i].Url);
    }
    add(": %d players, %.1f s%s\n", r.Opt.Players, r.Seconds,
        r.Interrupted ? " (stopped early)" : "");
    // The casts match %llu exactly; uint64_t is unsigned long on some platforms, and variadic
    // arguments are not converted to fit the format.
    add("rounds %llu (+%llu to finish features), %.0f rounds/s, %llu requests, %llu sessions\n",
        static_cast<unsigned long long>(s.Rounds), static_cast<unsigned long long>(s.ExtraSpins),
        perSecond(spins(s), r.Seconds), static_cast<unsigned long long>(requests(s)),
        static_cast<unsigned long long>(s.Sessions));
    add("free spins %llu, choices %llu, purchases %llu (+%llu refused), declined spins %llu\n",
        static_cast<unsigned long long>(s.FreeSpins), static_cast<unsigned long long>(s.Choices),
        static_cast<unsigned long long>(s.Purchases),
        static_cast<unsigned long long>(s.PurchasesRefused),
        static_cast<unsigned long long>(s.Declined));
    if (r.Opt.Servers.size() >= 2) {
        add("failovers %llu (unanswered requests sent on to the next server)\n",
            static_cast<unsigned long long>(s.Failovers));
    }
    add("%-13s %10s %9s %9s %9s\n", "route", "count", "p50 ms", "p99 ms", "max ms");
    for (size_t i = 0; i < s.Latency.size(); ++i) {
        const LatencyHistogram& h = s.Latency[i];
        if (i == DevReelSet && h.Total == 0) {
            continue;
        }
        add("%-13s %10llu %9.3f %9.3f %9.3f\n", std::string(RouteNames[i]).c_str(),
            static_cast<unsigned long long>(h.Total), millis(Quantile(h, 0.5)),
            millis(Quantile(h, 0.99)), millis(h.Max));
    }
    const RtpInterval rtp = Interval(s.Rtp);
    // An infinite half-width needs no special case here, as printf writes it as "inf".
    add("RTP %.4f ± %.4f (95%%, %llu paid rounds, choice %s)", rtp.Rtp, rtp.HalfWidth,
        static_cast<unsigned long long>(s.Rtp.Rounds), policyName(r.Opt).c_str());
    if (r.ExactRtp) {
        add(", exact %.4f", *r.ExactRtp);
    } else if (const std::optional<double> mixed = MixedExactRtp(r)) {
        add(", exact %.4f for this mix of sets", *mixed);
    }
    out += "\n";
    // Needs no size check: with Sets empty the loop adds nothing. A set without gathered figures
    // shows 0 players and an infinite interval.
    for (size_t i = 0; i < r.Sets.size(); ++i) {
        const SetFigures share = setFigures(r, i);
        const RtpInterval setRtp = Interval(share.Rtp);
        out.append("  ").append(r.Sets[i].File);
        add(": %llu players, RTP %.4f ± %.4f (%llu paid rounds), exact %.4f\n",
            static_cast<unsigned long long>(share.Players), setRtp.Rtp, setRtp.HalfWidth,
            static_cast<unsigned long long>(share.Rtp.Rounds), r.Sets[i].ExactRtp);
    }
    for (const auto& [k, n] : s.Errors) {
        add("error %s: %llu\n", k.c_str(), static_cast<unsigned long long>(n));
    }
    for (const auto& [k, n] : s.Mismatches) {
        add("mismatch %s: %llu\n", k.c_str(), static_cast<unsigned long long>(n));
    }
    for (const std::string& e : s.Examples) {
        out += "  " + e + "\n";
    }
    out += Problems(s) == 0 ? "OK\n" : "FAILED\n";
    return out;
}

std::string ProgressLine(double fraction, uint64_t rounds, double seconds, uint64_t problems) {
    constexpr int width = 30;
    // Keeps filled within 0 to width. A negative precision would make printf ignore it and print
    // the whole bar.
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int filled = static_cast<int>(fraction * width);
    char line[160];
    // The carriage return moves back to the line's start so that the next call overwrites it, and
    // no line feed is added. The precision cuts the hashes to filled and the empty string is
    // padded to the rest: 0.5 gives 15 hashes, 15 blanks and 50.0%. The literal must hold at least
    // width hashes, so the two change together.
    std::snprintf(line, sizeof(line), "\r[%.*s%*s] %5.1f%% %llu rounds %.0f/s problems %llu",
                  filled, "##############################", width - filled, "", fraction * 100,
                  static_cast<unsigned long long>(rounds), perSecond(rounds, seconds),
                  static_cast<unsigned long long>(problems));
    return line;
}

}  // namespace tools::bot
