#include "tools/math/par.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "src/KZ4/method/config/config.h"

namespace tools::math {

namespace {

namespace analysis = kz4::analysis;
using analysis::HitCount;

const double baseBet = static_cast<double>(kz4::config::BaseBet);

double ratio(HitCount n, HitCount d) {
    return static_cast<double>(static_cast<long double>(n) / static_cast<long double>(d));
}

// The keys of a weight table in ascending order, each with its weight as a fraction of the total
// (the weights as written, as the nominal figures take them).
std::vector<std::pair<int64_t, double>> keyShares(const kz4::config::WeightTable& table) {
    std::vector<std::pair<int64_t, double>> keys;
    keys.reserve(table.size());
    double total = 0;
    for (const auto& [key, weight] : table) {
        keys.emplace_back(key, static_cast<double>(weight));
        total += static_cast<double>(weight);
    }
    std::sort(keys.begin(), keys.end());
    for (auto& [key, weight] : keys) {
        weight = total > 0 ? weight / total : 0;
    }
    return keys;
}

// Builds the rows of one section; rtp is the section's total RTP, the denominator of the shares.
struct Section {
    std::vector<ParRow>& Rows;
    std::string Name;
    double Rtp = 0;

    ParRow& Add(std::string kind) {
        ParRow& row = Rows.emplace_back();
        row.Section = Name;
        row.Kind = std::move(kind);
        return row;
    }

    void SetRtp(ParRow& row, double rtp) const {
        row.Rtp = rtp;
        if (Rtp > 0) {
            row.Share = rtp / Rtp;
        }
    }

    // The cycle row and a row per paying combination of set (the scatter, the highest symbol id,
    // comes last); scale is the spins of set per paid spin.
    void AddCombinations(const kz4::config::AxisWeight& set, double scale) {
        const analysis::PayBreakdown sheet = analysis::PayCombinations(set);
        ParRow& cycle = Add("cycle");
        cycle.Hits = sheet.Cycle;
        cycle.Prob = 1;
        for (const analysis::PayCombination& c : sheet.Combinations) {
            const bool scatter = c.Symbol == kz4::method::config::ScatterCard;
            ParRow& row = Add(scatter ? "scatter" : "ways");
            row.Symbol = c.Symbol;
            row.Columns = c.Columns;
            row.Ways = c.Ways;
            row.Hits = c.Hits;
            row.Prob = ratio(c.Hits, sheet.Cycle);
            row.Pay = static_cast<double>(c.Pay) / baseBet;
            SetRtp(row, *row.Prob * *row.Pay * scale);
        }
    }

    void AddTotal(std::string kind, std::optional<double> prob, std::optional<double> rtp) {
        ParRow& row = Add(std::move(kind));
        row.Prob = prob;
        if (rtp) {
            SetRtp(row, *rtp);
        }
    }
};

}  // namespace

std::vector<ParRow> ParSheet(const kz4::config::AxisConfig& cfg,
                             const analysis::ExactReport& exact) {
    std::vector<ParRow> rows;
    Section base{rows, "base", exact.BaseRtp};
    base.AddCombinations(cfg.Reels.at(0), 1);
    base.AddTotal("ways total", std::nullopt, exact.RandomSources.BaseWays);
    base.AddTotal("scatter total", exact.Base.TriggerProb, exact.RandomSources.BaseScatter);
    base.AddTotal("any win", exact.Base.HitProb, std::nullopt);
    base.AddTotal("total", std::nullopt, exact.BaseRtp);

    for (const analysis::ChoiceFigures& c : exact.Choices) {
        Section choice{rows, "choice " + std::to_string(c.Choice), c.FeatureRtp};
        // Free spins per paid spin: the trigger, times the spins of a feature and its retriggers.
        const double scale =
            exact.Base.TriggerProb * static_cast<double>(c.Spins) * c.FeaturesPerTrigger;
        choice.AddCombinations(cfg.Reels.at(static_cast<size_t>(c.Choice)), scale);
        for (const auto& [key, share] : keyShares(cfg.FuMulPro)) {
            ParRow& row = choice.Add("fu prize");
            row.Multiplier = key;
            row.Prob = c.Set.FuProb * share;
            row.Pay = static_cast<double>(key);  // key × 30 pay units
            choice.SetRtp(row, *row.Prob * *row.Pay * scale);
        }
        // With a wild in the win, the multiplier's key k adds k - 1 times the spin's win (ways,
        // scatter and fu prize) before it.
        const double winWithWild =
            c.Set.WildProb > 0
                ? (c.Set.MeanPayWild + baseBet * exact.Fu.Nominal * c.Set.FuWildProb) /
                      c.Set.WildProb / baseBet
                : 0;
        for (const auto& [key, share] : keyShares(cfg.FreeGameMulPro.at(c.Choice))) {
            ParRow& row = choice.Add("wild multiplier");
            row.Multiplier = key;
            row.Prob = c.Set.WildProb * share;
            row.Pay = static_cast<double>(key - 1) * winWithWild;
            choice.SetRtp(row, *row.Prob * *row.Pay * scale);
        }
        choice.AddTotal("ways total", std::nullopt, c.Sources.FreeWays);
        choice.AddTotal("scatter total", c.RetriggerProb, c.Sources.FreeScatter);
        choice.AddTotal("fu prize total", c.Set.FuProb, c.Sources.FuPrize);
        choice.AddTotal("wild multiplier total", c.Set.WildProb, c.Sources.WildMultiplier);
        choice.AddTotal("any win", c.Set.HitProb, std::nullopt);
        choice.AddTotal("total", std::nullopt, c.FeatureRtp);
        ParRow& game = choice.Add("game total");
        game.Rtp = c.Rtp;
    }
    return rows;
}

namespace {

void writeNumber(std::ostream& out, double v) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.write(buf, res.ptr - buf);
}

template <class T, class Write>
void cell(std::ostream& out, const std::optional<T>& v, Write write) {
    out << ',';
    if (v) {
        write(*v);
    }
}

}  // namespace

void WriteParCsv(std::ostream& out, const std::vector<ParRow>& rows) {
    out << "section,row,symbol,name,columns,ways,multiplier,hits,probability,pay,rtp,share\n";
    auto integer = [&](int64_t v) { out << v; };
    auto real = [&](double v) { writeNumber(out, v); };
    for (const ParRow& r : rows) {
        out << r.Section << ',' << r.Kind;
        cell(out, r.Symbol, integer);
        out << ',';
        if (r.Symbol) {
            out << kz4::method::config::SymbolName(*r.Symbol).value_or("");
        }
        cell(out, r.Columns, integer);
        cell(out, r.Ways, integer);
        cell(out, r.Multiplier, integer);
        cell(out, r.Hits, [&](HitCount v) { out << analysis::HitCountText(v); });
        cell(out, r.Prob, real);
        cell(out, r.Pay, real);
        cell(out, r.Rtp, real);
        cell(out, r.Share, real);
        out << '\n';
    }
}

}  // namespace tools::math
