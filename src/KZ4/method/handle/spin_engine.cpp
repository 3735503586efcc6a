#include "src/KZ4/method/handle/spin_engine.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/game/dbo/dbo.h"
#include "lib/qel-server-core/core/flog/flog.h"
#include "lib/slots/random/random.h"
#include "lib/utils/utils.h"
#include "src/KZ4/json/marshal.h"
#include "src/KZ4/json/unmarshal.h"
#include "src/KZ4/method/config/config.h"

namespace kz4::method::handle {

namespace {

using utils::ParseFloat64;

// Columns drawn for a window, and the stream each draws from.
constexpr size_t windowColumns = kz4::config::Columns;
constexpr std::string_view columnStreams[windowColumns] = {
    "RealAxisCol1", "RealAxisCol2", "RealAxisCol3", "RealAxisCol4", "RealAxisCol5",
};

bool drawable(const kz4::config::WeightTable& table) {
    int64_t total = 0;
    for (const auto& [key, weight] : table) {
        total += weight;
    }
    return total >= 1;
}

// The last record text a task wrote and its decoded form. The next spin of the same player on the
// same connection starts from exactly that text, and decoding it again would give the same
// record, so it is taken from here; any other text is decoded. The record is moved out, not
// copied (its screens are many small vectors), and the memo is emptied until the spin writes it
// again, so a spin that fails midway leaves no text naming a record that is gone.
struct RecordMemo {
    std::string Text;
    json::CustomData Record;
};

RecordMemo& recordMemo() {
    thread_local RecordMemo memo;
    return memo;
}

json::CustomData loadRecord(std::string_view data) {
    json::CustomData record;
    if (data.empty()) {
        return record;
    }
    RecordMemo& memo = recordMemo();
    if (data == memo.Text) {
        memo.Text.clear();
        return std::move(memo.Record);
    }
    if (!json::UnmarshalJSON(data, record).empty()) {
        core::flog::Log.Error("unmarshal customData error");
    }
    return record;
}

void appendScreen(json::ImagesList& list, const json::ImagesItem& screen) {
    if (!list) {
        list.emplace();
    }
    list->emplace_back(screen);
}

}  // namespace

bool UsableSet(const kz4::config::AxisWeight& set) {
    if (set.Reel.size() < kz4::config::Columns || set.AllWeight.size() < kz4::config::Columns) {
        return false;
    }
    for (size_t c = 0; c < kz4::config::Columns; ++c) {
        if (set.AllWeight[c] < 1 || set.Reel[c].empty()) {
            return false;
        }
    }
    return true;
}

bool WildInWin(const json::ImagesItem& screen) {
    if (!screen.WinCards || !screen.Cards) {
        return false;
    }
    const auto& cards = *screen.Cards;
    for (const auto& pos : *screen.WinCards) {
        if (!pos || pos->size() < 2) {
            continue;
        }
        const auto l = static_cast<size_t>((*pos)[0]);
        const auto h = static_cast<size_t>((*pos)[1]);
        if (l >= cards.size()) {
            continue;
        }
        const auto& column = cards[l];
        if (column && h < column->size() && (*column)[h] == kz4::method::config::WildCard) {
            return true;
        }
    }
    return false;
}

std::optional<SpinOutcome> PlaySpin(const kz4::config::AxisConfig& cfg,
                                    int64_t idx,
                                    json::CustomData record,
                                    int64_t fgCount,
                                    int64_t status,
                                    double bet,
                                    int64_t select,
                                    const SpinDraws& draws) {
    // Counts are stored as 64-bit values and used as 32-bit ones.
    int32_t counter = static_cast<int32_t>(fgCount);
    int32_t state = static_cast<int32_t>(status);
    const bool free = counter > 0;

    const int64_t setIndex = free ? select : 0;
    if (setIndex < 0 || setIndex >= static_cast<int64_t>(cfg.Reels.size())) {
        return std::nullopt;
    }
    const kz4::config::AxisWeight& set = cfg.Reels[static_cast<size_t>(setIndex)];
    if (!UsableSet(set)) {
        return std::nullopt;
    }
    if (free && !drawable(cfg.FuMulPro)) {
        return std::nullopt;
    }
    record.Idx = idx;

    SpinOutcome out;
    SpinDrawn& drawn = out.Drawn;
    drawn.ReelSet = setIndex;
    Window window(windowColumns);
    for (size_t c = 0; c < windowColumns; ++c) {
        const int64_t r = draws.Column(set.AllWeight[c], columnStreams[c]);
        window[c] = kz4::config::Randmon(set, c, r);
        drawn.Column[c] = r;
    }
    json::ImagesItem& screen = out.Screen;
    // The window's columns move into the screen: nothing reads the window after scoring.
    screen = scoreWindow(cfg, std::move(window), free, draws.Pro);
    const bool triggers = screen.IsScatter;
    screen.WinGold = ParseFloat64(screen.WinGold * bet);
    screen.TotalWinGold = ParseFloat64(screen.TotalWinGold * bet);
    screen.TumbleWinGold = ParseFloat64(screen.TumbleWinGold * bet);
    screen.FreeGold = ParseFloat64(screen.FreeGold * bet);
    record.Sstw = screen.TotalWinGold;
    if (triggers) {
        record.ScatterNum += 1;
    }

    if (free) {
        counter -= 1;
        screen.FreeSpins = counter;
        if (WildInWin(screen)) {
            // The choice's multiplier table is needed only now; without one the spin cannot be
            // finished, and nothing has been written yet.
            auto table = cfg.FreeGameMulPro.find(record.Fsci);
            if (table == cfg.FreeGameMulPro.end() || !drawable(table->second)) {
                return std::nullopt;
            }
            const int64_t m = getRandRangeKey(table->second, draws.Pro);
            drawn.WildMul = m;
            screen.Mul *= m;
            // Kept on purpose: the multiplied amount is not rounded again here.
            screen.WinGold = static_cast<double>(m) * screen.WinGold;
            screen.FinalMul = m;
        }
        const double tw = screen.WinGold;
        screen.TumbleWinGold = ParseFloat64(tw);
        screen.TotalWinGold = ParseFloat64(tw + record.Tw);
        record.Tw = ParseFloat64(tw + record.Tw);
        record.Sstw = ParseFloat64(tw);
        record.TotalWin += ParseFloat64(tw / kz4::config::BaseBet);
        if (triggers) {
            appendScreen(record.SpinImage, screen);
        }
        if (counter == 0) {
            out.FeatureEnded = true;
            record.Tw = 0;
            if (record.SpinImage && !record.SpinImage->empty()) {
                record.SpinImage->erase(record.SpinImage->begin());
            }
            if (record.ScatterNum > 0) {
                state = 1;
            }
        }
    } else if (triggers) {
        record.Tw = screen.TotalWinGold;
        record.Sstw = screen.TotalWinGold;
        record.TotalWin = ParseFloat64(screen.TotalWinGold / kz4::config::BaseBet);
        record.SpinImage.emplace();
        record.SpinImage->emplace_back(screen);
        state = 1;
    }

    out.FgCount = counter;
    out.Status = state;
    // A bet of 0 wins nothing; its quotient 0 / 0 is reported as 0.
    out.Mul = bet == 0 ? 0 : ParseFloat64(record.Sstw / bet);
    out.Win = ParseFloat64(record.Sstw / kz4::config::BaseBet);
    out.Record = std::move(record);
    return out;
}

GameRandom::GameRandom() {
    streams_.InitRandom(
        {slots::random::DefaultStreamNames.begin(), slots::random::DefaultStreamNames.end()});
    defaultSet_ = streams_.GetRandomOps(slots::random::DefaultOps);
    for (size_t c = 0; c < windowColumns; ++c) {
        auto it = defaultSet_->RandomMap.find(std::string(columnStreams[c]));
        defaultColumns_[c] =
            it == defaultSet_->RandomMap.end() ? defaultSet_->Def.get() : it->second.get();
    }
}

SpinDraws StreamDraws(GameRandom& random, std::string_view ops, bool isTest, int32_t randomType) {
    slots::random::Random selector{
        .Ops = std::string(ops),
        .IsTest = isTest,
        .IsUseNewRandom = randomType == 3 || randomType == 2,
    };
    ProDraw pro = [&random](int64_t bound) { return random.Pro().Intn(bound); };
    if (!selector.IsUseNewRandom || !ops.empty()) {
        return SpinDraws{
            .Column =
                [&random, selector](int64_t bound, std::string_view name) {
                    return random.Streams().Intn(selector, bound, name);
                },
            .Pro = std::move(pro),
        };
    }
    // The default set: the five column names map to their resolved streams; another name is
    // looked up as usual. The draw holds one pointer, so making it allocates nothing.
    return SpinDraws{
        .Column =
            [&random](int64_t bound, std::string_view name) {
                for (size_t c = 0; c < windowColumns; ++c) {
                    if (name == columnStreams[c]) {
                        return slots::random::Intn(random.DefaultColumn(c), bound);
                    }
                }
                return random.Streams().Intn(
                    slots::random::Random{.Ops = {}, .IsTest = false, .IsUseNewRandom = true},
                    bound, name);
            },
        .Pro = std::move(pro),
    };
}

std::optional<spin::SpinLogicRet> SpinLogicRealAxis(game::logic::Slot& rec,
                                                    const spin::SpinLogicReq& in,
                                                    const kz4::config::ReelSet& reels,
                                                    const SpinDraws& use,
                                                    SpinDrawn* drawn) {
    namespace dbo = game::dbo;
    json::CustomData record = loadRecord(dbo::Get(rec.Data));
    const int64_t fgCount = dbo::Get(rec.FgCount);
    const int64_t status = dbo::Get(rec.Status);
    const bool free = static_cast<int32_t>(fgCount) > 0;
    auto [cfg, idx] = reels.Get(free ? record.Idx : -1);

    // For a caller that asks what the spin drew, the weighted-table draws pass through here on
    // their way; a plain spin records nothing more than its columns.
    std::vector<int64_t> proDraws;
    SpinDraws recording;
    if (drawn != nullptr) {
        recording.Column = use.Column;
        recording.Pro = [&use, &proDraws](int64_t bound) {
            const int64_t r = use.Pro(bound);
            proDraws.push_back(r);
            return r;
        };
    }
    std::optional<SpinOutcome> out =
        PlaySpin(*cfg, idx, std::move(record), fgCount, status, in.bet(), in.select(),
                 drawn != nullptr ? recording : use);
    if (!out) {
        return std::nullopt;
    }
    if (drawn != nullptr) {
        *drawn = std::move(out->Drawn);
        drawn->Pro = std::move(proDraws);
        // A fu prize is the first weighted-table draw of its spin.
        if (out->Screen.IsFu && !drawn->Pro.empty()) {
            const int64_t fuDraw = drawn->Pro.front();
            drawn->FuPrize = getRandRangeKey(cfg->FuMulPro, [fuDraw](int64_t) { return fuDraw; });
        }
        const kz4::config::AxisWeight& set = cfg->Reels[static_cast<size_t>(drawn->ReelSet)];
        for (size_t c = 0; c < kz4::config::Columns; ++c) {
            drawn->Stops[c] = kz4::config::StopPosition(set, c, drawn->Column[c]);
        }
    }
    if (out->FeatureEnded) {
        dbo::Set(rec.Select, -1);
        if (out->Status == 1) {
            dbo::Set(rec.Status, 1);
        }
    }

    spin::SpinLogicRet ret;
    json::Images images;
    images.Si.emplace();
    images.Si->emplace_back(std::move(out->Screen));
    ret.set_spinlist(json::MarshalJSON(images));
    ret.set_fgcount(static_cast<int32_t>(out->FgCount));
    RecordMemo& memo = recordMemo();
    memo.Text = json::MarshalJSON(out->Record);
    memo.Record = std::move(out->Record);
    ret.set_data(memo.Text);
    ret.set_status(static_cast<int32_t>(out->Status));
    ret.set_mul(out->Mul);
    ret.set_win(out->Win);
    return ret;
}

}  // namespace kz4::method::handle
