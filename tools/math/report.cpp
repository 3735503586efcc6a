/*
 * Turns a finished Report into readable text or JSON and derives the few figures that need working
 * out first: the fit of the drawn stops to their weights, the RTP of a purchase, and the exact RTP
 * that a simulation should approach. PrintText and ToJson read the same Report and change nothing
 * in it. Both leave out the Monte Carlo part when Mc is empty. The stop tests appear only in the
 * JSON, taken from report.Stops, so TestStops has to run and its result be stored there before
 * ToJson.
 */
#include "tools/math/report.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/KZ4/method/constants.h"

namespace tools::math {

namespace {

// fmt must hold exactly one conversion, and one that takes a double. Text beyond 63 characters is
// cut off by snprintf.
std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// v is a fraction: 0.9512 with the default 3 digits gives "95.120%".
std::string percent(double v, int digits = 3) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f%%", digits, v * 100);
    return buf;
}

// "1 in N" for a probability.
std::string oneIn(double p) {
    // 0.005 gives "1 in 200.0". A probability of 0 has no such form and would divide by zero,
    // hence the word instead.
    return p > 0 ? format("1 in %.1f", 1 / p) : "never";
}

std::string policyName(int64_t policy) {
    return policy == 0 ? "random" : std::to_string(policy);
}

}  // namespace

// Needs a run made with McOptions::Detail; without it mc.Stops is empty and so is the result.
// Tests each column of each reel set by itself, in order of set and column, and stops at the
// shorter side where the counts and the configuration differ in size.
std::vector<StopTest> TestStops(const kz4::config::AxisConfig& cfg, const McResult& mc) {
    std::vector<StopTest> tests;
    for (size_t set = 0; set < mc.Stops.size() && set < cfg.Reels.size(); ++set) {
        const kz4::config::AxisWeight& reels = cfg.Reels[set];
        for (size_t c = 0; c < mc.Stops[set].size() && c < reels.ReelWeight.size(); ++c) {
            StopTest t{.Set = set,
                       .Column = c,
                       .Observed = mc.Stops[set][c],
                       .Weights = reels.ReelWeight[c],
                       .Fit = {}};
            for (uint64_t n : t.Observed) {
                t.Draws += n;
            }
            // A column never drawn has expected counts of 0, which a chi-square would divide by.
            // This is normal under a fixed policy: when the player always takes choice 1, the reel
            // sets of the other choices are not played.
            if (t.Draws == 0) {
                continue;
            }
            // The column draw stops at stop j for weight[j] of its AllWeight draw values.
            std::vector<double> prob;
            prob.reserve(t.Weights.size());
            for (int64_t w : t.Weights) {
                // Both sides become double before the division, as an integer quotient would be 0
                // for nearly every stop. A weight of 3 out of 12 gives 0.25.
                prob.push_back(static_cast<double>(w) / static_cast<double>(reels.AllWeight[c]));
            }
            t.Fit = ChiSquareTest(t.Observed, prob);
            tests.push_back(std::move(t));
        }
    }
    return tests;
}

// A purchase pays for one base spin at the bet, so it returns what that spin returns, divided by
// the price in bets. With a price of 100 and a base RTP of 0.6, the purchase RTP would be 0.006.
// The second figure adds the free games the spin may trigger, with choices drawn uniformly.
PurchaseFigures Purchase(const analysis::ExactReport& exact) {
    const double price = kz4::method::BuyBonus;
    return {
        .Price = price, .Rtp = exact.BaseRtp / price, .RtpWithFeatures = exact.RandomRtp / price};
}

// The exact value to hold a simulated RTP against. It takes the built figures, not the nominal
// ones, because the simulation plays this build's engine and the order in which a weight table is
// walked shifts its mean. Policy N reads entry N - 1, so Choices must be in order from choice 1;
// policy 0, or one beyond the list, gets the random-choice figure.
double McExactRtp(const Report& report) {
    const int64_t policy = report.McRun.Policy;
    if (policy >= 1 && static_cast<size_t>(policy) <= report.Exact.Choices.size()) {
        return report.Exact.Choices[static_cast<size_t>(policy - 1)].RtpBuilt;
    }
    return report.Exact.RandomRtpBuilt;
}

// Doubles are turned into text before they reach the stream, so the caller's precision settings
// don't affect them. The Monte Carlo section has to stay last, because the function returns early
// when there was no run.
void PrintText(std::ostream& out, const Report& report) {
    const analysis::ExactReport& e = report.Exact;
    out << "Reel-set file: " << report.File << "\n";
    out << "SHA-256: " << report.Sha256 << "\nkz4-math " << ToolVersion << "\n\n";
    out << "Exact figures (every stop combination weighted; amounts in bets)\n";
    out << "Base game, per paid spin:\n";
    out << "  RTP                  " << percent(e.BaseRtp) << "\n";
    out << "  std deviation        " << format("%.4f", e.BaseStdDev) << " bets\n";
    out << "  hit frequency        " << percent(e.Base.HitProb) << "  (" << oneIn(e.Base.HitProb)
        << ")\n";
    out << "  trigger probability  " << percent(e.Base.TriggerProb, 4) << "  ("
        << oneIn(e.Base.TriggerProb) << ")\n";
    out << "  P(win >= N bets)    ";
    // The thresholds are in bets, while BaseWins is keyed by pay units; ProbAtLeast takes the
    // threshold in bets.
    for (int64_t t : analysis::WinThresholds) {
        out << " " << t << ": "
            << format("%.3g", analysis::ProbAtLeast(report.BaseWins, static_cast<double>(t)));
    }
    out << "\n";
    out << "Fu prize multiplier mean: " << format("%.4f", e.Fu.Nominal) << " as weighted, "
        << format("%.4f", e.Fu.Min) << " to " << format("%.4f", e.Fu.Max) << " over walk orders, "
        << format("%.4f", e.Fu.Built) << " in this build\n\n";
    out << "Free games, the player always taking the same choice:\n";
    // These two header lines are aligned by hand with the field widths in the snprintf format
    // below; a change to one needs the same change in the other.
    out << "choice spins  wild-mul  win/spin  retrigger  wild-win   fu-prize  feature  feature"
           "    total RTP  lowest   highest  this build\n";
    out << "              mean      (bets)    per spin   per spin   per spin  value    RTP\n";
    for (const analysis::ChoiceFigures& c : e.Choices) {
        char line[256];
        // The casts make the integers match %lld on platforms where int64_t is long. The strings
        // from percent() are temporaries, but they live until the end of the full call, so their
        // c_str() pointers stay valid while snprintf reads them.
        std::snprintf(line, sizeof line,
                      "%6lld %5lld  %8.4f  %8.4f  %9s  %9s  %8s  %7.3f  %8s  %9s  %7s  %7s  "
                      "%7s\n",
                      static_cast<long long>(c.Choice), static_cast<long long>(c.Spins),
                      c.Mul.Nominal, c.WinPerSpin, percent(c.RetriggerProb, 4).c_str(),
                      percent(c.Set.WildProb, 2).c_str(), percent(c.Set.FuProb, 2).c_str(),
                      c.FeatureValue, percent(c.FeatureRtp, 2).c_str(), percent(c.Rtp).c_str(),
                      percent(c.RtpMin).c_str(), percent(c.RtpMax).c_str(),
                      percent(c.RtpBuilt).c_str());
        out << line;
    }
    out << "random choice (uniform 1 to 5 at every choice): total RTP " << percent(e.RandomRtp)
        << ", this build " << percent(e.RandomRtpBuilt) << "\n";
    out << "(feature value: one feature with the features its retriggers earn, "
           "in bets per trigger;\n lowest/highest: over the walk orders of the wild-multiplier "
           "and fu-prize tables)\n";
    out << "RTP by source (choice 1 to 5, random): base ways, base scatter, free ways, free "
           "scatter, fu prize, wild multiplier\n";
    // Shared by the choices and the random row, so the order of the sources matches the heading
    // above for both.
    auto sourceLine = [&](const std::string& name, const analysis::RtpSources& s) {
        out << "  " << name << "  " << percent(s.BaseWays) << "  " << percent(s.BaseScatter) << "  "
            << percent(s.FreeWays) << "  " << percent(s.FreeScatter) << "  " << percent(s.FuPrize)
            << "  " << percent(s.WildMultiplier) << "\n";
    };
    for (const analysis::ChoiceFigures& c : e.Choices) {
        // The digit and five spaces take six characters, the width of "random", which keeps the
        // columns in line.
        sourceLine(std::to_string(c.Choice) + "     ", c.Sources);
    }
    sourceLine("random", e.RandomSources);
    const PurchaseFigures buy = Purchase(e);
    out << "Purchase (" << format("%.0f", buy.Price) << " bets, one base spin at the bet): RTP "
        << percent(buy.Rtp) << ", with the free games it may trigger (random choice) "
        << percent(buy.RtpWithFeatures) << "\n";
    // No tests, no heading; the JSON instead writes an empty "rng" array in that case.
    if (!report.Rng.empty()) {
        out << "Random streams (chi-square of bounded draws against uniform; serial "
               "correlation):\n";
        for (const RngTest& t : report.Rng) {
            char line[256];
            // A line longer than the buffer, from a long stream name for instance, is cut short
            // and loses its line break.
            std::snprintf(line, sizeof line,
                          "  %-14s bound %lld, %llu draws: chi-square %.1f (df %lld) p %.4f; "
                          "serial %.6f p %.4f\n",
                          t.Stream.c_str(), static_cast<long long>(t.Bound),
                          static_cast<unsigned long long>(t.Draws), t.Uniform.Statistic,
                          static_cast<long long>(t.Uniform.Df), t.Uniform.P, t.Serial.Coefficient,
                          t.Serial.P);
            out << line;
        }
    }
    // Whatever is added below this return is printed only for reports with a simulation.
    if (!report.Mc) {
        return;
    }
    const McResult& m = *report.Mc;
    // The speed is spins divided by wall time, shown as 0 when the measured time is 0 so that
    // there is no division by zero.
    out << "\nMonte Carlo: " << m.Spins << " paid spins, policy " << policyName(report.McRun.Policy)
        << ", " << report.McRun.Threads << " threads, seed " << report.McRun.Seed << ", "
        << format("%.1f", m.Seconds) << " s ("
        << format("%.3g", m.Seconds > 0 ? static_cast<double>(m.Spins) / m.Seconds : 0)
        << " spins/s)\n";
    // The half width is in percentage points of RTP, not relative to it: 0.9500 with a half width
    // of 0.001 reads "95.000% +- 0.100%".
    out << "  RTP                  " << percent(m.Rtp()) << " +- " << percent(m.RtpHalfWidth())
        << " (95% confidence)\n";
    out << "  base-game RTP        " << percent(m.BaseRtp()) << " +- "
        << percent(m.BaseRtpHalfWidth()) << " (the paid spins' own wins; std deviation "
        << format("%.4f", m.BaseStdDev()) << " bets)\n";
    out << "  hit frequency        " << percent(m.HitFrequency()) << "\n";
    out << "  feature frequency    " << percent(m.TriggerFrequency(), 4) << "  ("
        << oneIn(m.TriggerFrequency()) << ")\n";
    out << "  features played      " << m.Features << " (" << m.FreeSpins << " free spins)\n";
    out << "  average feature win  " << format("%.4f", m.AverageFeatureWin())
        << " bets per trigger, retriggers included\n";
    out << "  largest win          " << format("%.4f", m.MaxWin) << " bets\n";
    out << "  std deviation        " << format("%.4f", m.StdDev())
        << " bets per paid spin (free spins charged to the paid spin that began them)\n";
}

// Writes the document in one pass, in the order of the calls. Most lambdas below write a key and
// its value together, so they may be called only inside an open object, and each Start call needs
// its End before the next sibling. Arrays of plain numbers call the writer directly.
std::string ToJson(const Report& report) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    // The key's length is passed along because a string_view need not end in a null character.
    // JSON has no NaN or infinity, and the writer refuses them after the key is already out, so
    // null takes their place and keeps the document valid.
    auto num = [&](std::string_view key, double v) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        if (std::isfinite(v)) {
            w.Double(v);
        } else {
            w.Null();
        }
    };
    // Takes unsigned values only. Callers cast counts, choices and degrees of freedom, and a
    // negative one would wrap to a huge number.
    auto integer = [&](std::string_view key, uint64_t v) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        w.Uint64(v);
    };
    auto set = [&](std::string_view key, const analysis::SetFigures& f) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        w.StartObject();
        num("meanPay", f.MeanPay);
        num("meanScatterPay", f.MeanScatterPay);
        num("meanPaySquare", f.MeanPaySquare);
        num("meanPayWild", f.MeanPayWild);
        num("wildProb", f.WildProb);
        num("hitProb", f.HitProb);
        num("triggerProb", f.TriggerProb);
        num("fuProb", f.FuProb);
        num("fuWildProb", f.FuWildProb);
        w.EndObject();
    };
    auto table = [&](std::string_view key, const analysis::TableMeans& t) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        w.StartObject();
        num("nominal", t.Nominal);
        num("min", t.Min);
        num("max", t.Max);
        num("built", t.Built);
        w.EndObject();
    };

    auto sources = [&](std::string_view key, const analysis::RtpSources& s) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        w.StartObject();
        num("baseWays", s.BaseWays);
        num("baseScatter", s.BaseScatter);
        num("freeWays", s.FreeWays);
        num("freeScatter", s.FreeScatter);
        num("fuPrize", s.FuPrize);
        num("wildMultiplier", s.WildMultiplier);
        w.EndObject();
    };
    auto str = [&](std::string_view key, std::string_view v) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
    };
    // [[bets, probability], ...] for the wins above 0 of a distribution of pay units.
    const double base = static_cast<double>(kz4::config::BaseBet);
    // Pairs come out in ascending order of win, since the map is sorted by pay units. With 30
    // units to the bet, a key of 45 is written as 1.5. The probability goes straight to the writer
    // without the null fallback of num, so it must be finite.
    auto wins = [&](std::string_view key, const std::map<int64_t, double>& dist) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        w.StartArray();
        for (const auto& [pay, p] : dist) {
            if (pay > 0) {
                w.StartArray();
                w.Double(static_cast<double>(pay) / base);
                w.Double(p);
                w.EndArray();
            }
        }
        w.EndArray();
    };
    // An array of objects, one per threshold in bets, in the same form as observedAtLeast writes,
    // so that exact and simulated tails can be set side by side.
    auto atLeast = [&](std::string_view key, const std::map<int64_t, double>& dist) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        w.StartArray();
        for (int64_t t : analysis::WinThresholds) {
            w.StartObject();
            integer("bets", static_cast<uint64_t>(t));
            num("prob", analysis::ProbAtLeast(dist, static_cast<double>(t)));
            w.EndObject();
        }
        w.EndArray();
    };
    // Turns counts of spins into fractions of all spins, the form wins expects. Zero spins give
    // zeros rather than NaN, which wins could not write.
    auto shares = [](const std::map<int64_t, uint64_t>& counts, uint64_t spins) {
        std::map<int64_t, double> dist;
        for (const auto& [pay, n] : counts) {
            dist[pay] = spins == 0 ? 0 : static_cast<double>(n) / static_cast<double>(spins);
        }
        return dist;
    };
    // The observed tail: counted in whole spins, divided once.
    auto observedAtLeast = [&](std::string_view key, const std::map<int64_t, uint64_t>& counts,
                               uint64_t spins) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        w.StartArray();
        for (int64_t t : analysis::WinThresholds) {
            uint64_t n = 0;
            // The counts are keyed by pay units, so the threshold is scaled by the base bet: 10
            // bets become 300 units. lower_bound includes a win of exactly that size, as "at
            // least" requires.
            for (auto it = counts.lower_bound(t * kz4::config::BaseBet); it != counts.end(); ++it) {
                n += it->second;
            }
            w.StartObject();
            integer("bets", static_cast<uint64_t>(t));
            num("prob", spins == 0 ? 0 : static_cast<double>(n) / static_cast<double>(spins));
            w.EndObject();
        }
        w.EndArray();
    };

    const analysis::ExactReport& e = report.Exact;
    w.StartObject();
    w.Key("file");
    w.String(report.File.c_str());
    str("tool", "kz4-math");
    str("version", ToolVersion);
    str("sha256", report.Sha256);
    w.Key("exact");
    // The PAR sheet's test looks figures up by their path below this object, such as
    // /exact/base/rtp, so renaming or moving a key here breaks it.
    w.StartObject();
    w.Key("base");
    w.StartObject();
    num("rtp", e.BaseRtp);
    num("stdDev", e.BaseStdDev);
    num("hitFrequency", e.Base.HitProb);
    num("triggerProb", e.Base.TriggerProb);
    // What the base spins pay does not depend on the player's choices, so the random policy's base
    // sources serve here. The base totals of the PAR sheet take the same two fields.
    num("waysRtp", e.RandomSources.BaseWays);
    num("scatterRtp", e.RandomSources.BaseScatter);
    set("set", e.Base);
    w.EndObject();
    w.Key("distribution");
    w.StartObject();
    // A distribution without an entry for 0 means that every spin wins, so the probability of no
    // win is then 0. wins skips the zero entry, which is why it has its own key.
    const auto noWin = report.BaseWins.find(0);
    num("noWin", noWin == report.BaseWins.end() ? 0 : noWin->second);
    atLeast("atLeast", report.BaseWins);
    wins("wins", report.BaseWins);
    w.EndObject();
    table("fuMul", e.Fu);
    w.Key("choices");
    w.StartArray();
    // Position matters as well as the "choice" field: choice N is expected at index N - 1.
    for (const analysis::ChoiceFigures& c : e.Choices) {
        w.StartObject();
        integer("choice", static_cast<uint64_t>(c.Choice));
        integer("spins", static_cast<uint64_t>(c.Spins));
        set("set", c.Set);
        table("wildMul", c.Mul);
        num("winPerSpin", c.WinPerSpin);
        num("retriggerProb", c.RetriggerProb);
        num("featuresPerTrigger", c.FeaturesPerTrigger);
        num("featureValue", c.FeatureValue);
        num("featureRtp", c.FeatureRtp);
        num("rtp", c.Rtp);
        num("rtpMin", c.RtpMin);
        num("rtpMax", c.RtpMax);
        num("rtpBuilt", c.RtpBuilt);
        sources("sources", c.Sources);
        w.EndObject();
    }
    w.EndArray();
    num("randomRtp", e.RandomRtp);
    num("randomRtpBuilt", e.RandomRtpBuilt);
    sources("randomSources", e.RandomSources);
    const PurchaseFigures buy = Purchase(e);
    w.Key("purchase");
    w.StartObject();
    num("price", buy.Price);
    num("rtp", buy.Rtp);
    num("rtpWithFeatures", buy.RtpWithFeatures);
    w.EndObject();
    w.EndObject();
    // Without a run the key "monteCarlo" is absent, not null or empty, and readers have to allow
    // for that.
    if (report.Mc) {
        const McResult& m = *report.Mc;
        w.Key("monteCarlo");
        w.StartObject();
        integer("spins", m.Spins);
        // Written as a string for every policy, "random" or a digit such as "3", so the field
        // keeps a single type.
        w.Key("policy");
        w.String(policyName(report.McRun.Policy).c_str());
        integer("threads", report.McRun.Threads);
        integer("seed", report.McRun.Seed);
        num("seconds", m.Seconds);
        num("rtp", m.Rtp());
        num("rtpHalfWidth95", m.RtpHalfWidth());
        num("baseRtp", m.BaseRtp());
        num("baseRtpHalfWidth95", m.BaseRtpHalfWidth());
        num("hitFrequency", m.HitFrequency());
        num("featureFrequency", m.TriggerFrequency());
        integer("features", m.Features);
        integer("freeSpins", m.FreeSpins);
        num("averageFeatureWin", m.AverageFeatureWin());
        num("maxWin", m.MaxWin);
        num("stdDev", m.StdDev());
        // Stands next to the simulated RTP so that a reader can check whether it lies within the
        // half width without picking the matching choice.
        num("exactRtp", McExactRtp(report));
        w.Key("trace");
        w.StartArray();
        // Pairs of spins and running RTP, in the order recorded. Rtp() returns 0 for a checkpoint
        // at 0 spins, so the direct Double call gets no NaN from it. The array is empty when no
        // checkpoints were asked for.
        for (const McTracePoint& t : m.Trace) {
            w.StartArray();
            w.Uint64(t.Spins);
            w.Double(t.Rtp());
            w.EndArray();
        }
        w.EndArray();
        // The win counts exist only in a run with McOptions::Detail. Without them the three keys
        // are left out, because zeros would read as an observation that no spin ever won.
        if (!m.BaseWins.empty()) {
            observedAtLeast("baseAtLeast", m.BaseWins, m.Spins);
            observedAtLeast("atLeast", m.TotalWins, m.Spins);
            wins("baseWins", shares(m.BaseWins, m.Spins));
        }
        w.Key("stops");
        w.StartArray();
        // Each entry carries the raw counts and weights besides the test result, so the chi-square
        // can be recomputed or plotted from the JSON alone. Observed and weights share the stop as
        // their index.
        for (const StopTest& t : report.Stops) {
            w.StartObject();
            integer("set", t.Set);
            integer("column", t.Column);
            integer("draws", t.Draws);
            num("chiSquare", t.Fit.Statistic);
            integer("df", static_cast<uint64_t>(t.Fit.Df));
            num("p", t.Fit.P);
            w.Key("observed");
            w.StartArray();
            for (uint64_t n : t.Observed) {
                w.Uint64(n);
            }
            w.EndArray();
            w.Key("weights");
            w.StartArray();
            for (int64_t weight : t.Weights) {
                w.Int64(weight);
            }
            w.EndArray();
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    }
    w.Key("rng");
    w.StartArray();
    for (const RngTest& t : report.Rng) {
        w.StartObject();
        str("stream", t.Stream);
        integer("bound", static_cast<uint64_t>(t.Bound));
        integer("draws", t.Draws);
        num("chiSquare", t.Uniform.Statistic);
        integer("df", static_cast<uint64_t>(t.Uniform.Df));
        num("p", t.Uniform.P);
        num("serialCorrelation", t.Serial.Coefficient);
        num("serialP", t.Serial.P);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    // The length is given explicitly so that the string takes exactly what the writer produced.
    // The line break ends the output as a complete line of text.
    return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

}  // namespace tools::math
