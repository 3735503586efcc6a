#include "src/KZ4/config/reels.h"

#include <algorithm>
#include <climits>

namespace kz4::config {

std::optional<int64_t> CheckedSum(const std::vector<int64_t>& weights) {
    int64_t sum = 0;
    for (int64_t w : weights) {
        if (__builtin_add_overflow(sum, w, &sum)) {
            return std::nullopt;
        }
    }
    return sum;
}

int64_t StopPosition(const AxisWeight& aw, size_t i, int64_t randin) {
    if (i >= aw.ReelWeight.size()) {
        return -1;
    }
    const std::vector<int64_t>& weights = aw.ReelWeight[i];
    if (i < aw.Running.size() && aw.Running[i].size() == weights.size() && !weights.empty()) {
        // The first position whose running weight exceeds randin; zero weights repeat a running
        // value and are passed over, as the walk below passes them.
        // The halving step is arithmetic rather than a branch: the draws are random, so a branch
        // would be mispredicted at every other step (and the compiler turns a ?: into one).
        const std::vector<int64_t>& running = aw.Running[i];
        const int64_t* base = running.data();
        size_t n = running.size();
        while (n > 1) {
            const size_t half = n / 2;
            base += half & (size_t{0} - static_cast<size_t>(base[half - 1] <= randin));
            n -= half;
        }
        const size_t stop = static_cast<size_t>(base - running.data()) + (*base <= randin ? 1 : 0);
        return stop == running.size() ? -1 : static_cast<int64_t>(stop);
    }
    int64_t w = 0;
    for (size_t j = 0; j < weights.size(); ++j) {
        w += weights[j];
        if (randin < w) {
            return static_cast<int64_t>(j);
        }
    }
    return -1;
}

std::vector<int64_t> Randmon(const AxisWeight& aw, size_t i, int64_t randin) {
    std::vector<int64_t> out;
    const int64_t j = StopPosition(aw, i, randin);
    if (j < 0 || i >= aw.Reel.size() || aw.Reel[i].empty()) {
        return out;
    }
    const std::vector<int64_t>& strip = aw.Reel[i];
    const size_t n = strip.size();
    out.reserve(static_cast<size_t>(aw.Col));
    for (int64_t m = 0; m < aw.Col; ++m) {
        out.push_back(strip[(static_cast<size_t>(j) + static_cast<size_t>(m)) % n]);
    }
    return out;
}

AxisWeight newAxisWeight(std::vector<std::vector<int64_t>> reel,
                         std::vector<std::vector<int64_t>> reelWeight,
                         int64_t col) {
    AxisWeight aw;
    aw.Reel = std::move(reel);
    aw.ReelWeight = std::move(reelWeight);
    aw.Col = col;
    aw.AllWeight.reserve(aw.ReelWeight.size());
    aw.Running.resize(aw.ReelWeight.size());
    for (size_t c = 0; c < aw.ReelWeight.size(); ++c) {
        const std::vector<int64_t>& column = aw.ReelWeight[c];
        // A sum past the 64-bit range is kept as the largest value; CheckAxisConfig refuses it.
        const std::optional<int64_t> sum = CheckedSum(column);
        aw.AllWeight.push_back(sum.value_or(INT64_MAX));
        const bool ordered =
            sum && std::none_of(column.begin(), column.end(), [](int64_t w) { return w < 0; });
        if (ordered) {
            std::vector<int64_t>& running = aw.Running[c];
            running.reserve(column.size());
            int64_t total = 0;
            for (int64_t w : column) {
                total += w;
                running.push_back(total);
            }
        }
    }
    return aw;
}

}  // namespace kz4::config
