#include "tools/math/report.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace tools::math {

namespace {

std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string percent(double v, int digits = 3) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f%%", digits, v * 100);
    return buf;
}

// "1 in N" for a probability.
std::string oneIn(double p) {
    return p > 0 ? format("1 in %.1f", 1 / p) : "never";
}

std::string policyName(int64_t policy) {
    return policy == 0 ? "random" : std::to_string(policy);
}

}  // namespace

void PrintText(std::ostream& out, const Report& report) {
    const ExactReport& e = report.Exact;
    out << "Reel-set file: " << report.File << "\n\n";
    out << "Exact figures (every stop combination weighted; amounts in bets)\n";
    out << "Base game, per paid spin:\n";
    out << "  RTP                  " << percent(e.BaseRtp) << "\n";
    out << "  std deviation        " << format("%.4f", e.BaseStdDev) << " bets\n";
    out << "  hit frequency        " << percent(e.Base.HitProb) << "  (" << oneIn(e.Base.HitProb)
        << ")\n";
    out << "  trigger probability  " << percent(e.Base.TriggerProb, 4) << "  ("
        << oneIn(e.Base.TriggerProb) << ")\n";
    out << "Fu prize multiplier mean: " << format("%.4f", e.Fu.Nominal) << " as weighted, "
        << format("%.4f", e.Fu.Min) << " to " << format("%.4f", e.Fu.Max) << " over walk orders, "
        << format("%.4f", e.Fu.Built) << " in this build\n\n";
    out << "Free games, the player always taking the same choice:\n";
    out << "choice spins  wild-mul  win/spin  retrigger  wild-win   fu-prize  feature  feature"
           "    total RTP  lowest   highest  this build\n";
    out << "              mean      (bets)    per spin   per spin   per spin  value    RTP\n";
    for (const ChoiceFigures& c : e.Choices) {
        char line[256];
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
    if (!report.Mc) {
        return;
    }
    const McResult& m = *report.Mc;
    out << "\nMonte Carlo: " << m.Spins << " paid spins, policy " << policyName(report.McRun.Policy)
        << ", " << report.McRun.Threads << " threads, seed " << report.McRun.Seed << ", "
        << format("%.1f", m.Seconds) << " s ("
        << format("%.3g", m.Seconds > 0 ? static_cast<double>(m.Spins) / m.Seconds : 0)
        << " spins/s)\n";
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

std::string ToJson(const Report& report) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    auto num = [&](std::string_view key, double v) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        if (std::isfinite(v)) {
            w.Double(v);
        } else {
            w.Null();
        }
    };
    auto integer = [&](std::string_view key, uint64_t v) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        w.Uint64(v);
    };
    auto set = [&](std::string_view key, const SetFigures& f) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        w.StartObject();
        num("meanPay", f.MeanPay);
        num("meanPaySquare", f.MeanPaySquare);
        num("meanPayWild", f.MeanPayWild);
        num("wildProb", f.WildProb);
        num("hitProb", f.HitProb);
        num("triggerProb", f.TriggerProb);
        num("fuProb", f.FuProb);
        num("fuWildProb", f.FuWildProb);
        w.EndObject();
    };
    auto table = [&](std::string_view key, const TableMeans& t) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        w.StartObject();
        num("nominal", t.Nominal);
        num("min", t.Min);
        num("max", t.Max);
        num("built", t.Built);
        w.EndObject();
    };

    const ExactReport& e = report.Exact;
    w.StartObject();
    w.Key("file");
    w.String(report.File.c_str());
    w.Key("exact");
    w.StartObject();
    w.Key("base");
    w.StartObject();
    num("rtp", e.BaseRtp);
    num("stdDev", e.BaseStdDev);
    num("hitFrequency", e.Base.HitProb);
    num("triggerProb", e.Base.TriggerProb);
    set("set", e.Base);
    w.EndObject();
    table("fuMul", e.Fu);
    w.Key("choices");
    w.StartArray();
    for (const ChoiceFigures& c : e.Choices) {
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
        w.EndObject();
    }
    w.EndArray();
    num("randomRtp", e.RandomRtp);
    num("randomRtpBuilt", e.RandomRtpBuilt);
    w.EndObject();
    if (report.Mc) {
        const McResult& m = *report.Mc;
        w.Key("monteCarlo");
        w.StartObject();
        integer("spins", m.Spins);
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
        w.EndObject();
    }
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

}  // namespace tools::math
