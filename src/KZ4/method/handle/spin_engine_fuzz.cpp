// Any text as the reel-set file: the loader and its checks never fault, and a file the checks
// accept serves 200 spins of the whole free-game cycle with no fault, no refused spin and no
// amount that is not finite. Bytes after the JSON value seed the draws and the choices.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string_view>

#include "src/KZ4/config/axis.h"
#include "src/KZ4/method/handle/spin_engine.h"

namespace {

namespace config = kz4::config;
namespace handle = kz4::method::handle;

void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool finite(const kz4::json::ImagesItem& s) {
    return std::isfinite(s.WinGold) && std::isfinite(s.TumbleWinGold) &&
           std::isfinite(s.FreeGold) && std::isfinite(s.TotalWinGold);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const utils::Result<config::Config> file = config::ParseConfig(text);
    if (!file) {
        return 0;
    }
    const config::AxisConfig cfg = config::BuildAxisConfig(*file);
    if (!config::CheckAxisConfig(cfg).empty()) {
        return 0;
    }

    std::mt19937_64 gen(std::hash<std::string_view>{}(text));
    auto below = [&gen](int64_t bound) {
        return std::uniform_int_distribution<int64_t>(0, bound - 1)(gen);
    };
    handle::SpinDraws draws;
    draws.Column = [&](int64_t bound, std::string_view) { return below(bound); };
    draws.Pro = below;

    kz4::json::CustomData record;
    int64_t fgCount = 0;
    int64_t status = 0;
    int64_t select = -1;
    for (int i = 0; i < 200; ++i) {
        auto out = handle::PlaySpin(cfg, 0, record, fgCount, status, 1, select, draws);
        require(out.has_value());
        require(finite(out->Screen) && std::isfinite(out->Win) && std::isfinite(out->Mul) &&
                std::isfinite(out->Record.Tw) && std::isfinite(out->Record.Sstw) &&
                std::isfinite(out->Record.TotalWin));
        record = std::move(out->Record);
        fgCount = out->FgCount;
        status = out->Status;
        if (out->FeatureEnded) {
            select = -1;
        }
        if (status == 1 && record.ScatterNum > 0) {
            // The player takes a choice, as the choice request does.
            const int64_t choice = 1 + below(5);
            select = choice;
            record.Fsci = choice;
            record.ScatterNum -= 1;
            fgCount = config::FreeSpinsFor(choice);
            status = 2;
        }
    }
    return 0;
}
