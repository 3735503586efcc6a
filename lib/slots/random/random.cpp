#include "lib/slots/random/random.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <libcuckoo/cuckoohash_map.hh>

#include "lib/qel-server-core/core/flog/flog.h"

namespace slots::random {

namespace {

// The registry of stream sets by operator name. A set is inserted only once it is filled. Never
// destroyed: a set may still be being created on a background thread when the process ends.
libcuckoo::cuckoohash_map<std::string, std::shared_ptr<RandomOps>>& ranDetMap() {
    static auto& m = *new libcuckoo::cuckoohash_map<std::string, std::shared_ptr<RandomOps>>();
    return m;
}

std::atomic<bool> isInitDetRandom{false};
std::mutex initDetRandomMu;
std::mutex initDetRandomOneMu;

// Names given to operator sets: nothing fills it, so an operator set holds only its Def. Never
// destroyed, for the same reason as the registry.
const std::vector<std::string>& randkeys = *new std::vector<std::string>();

}  // namespace

void InitRandom(const std::vector<std::string>& keys) {
    if (isInitDetRandom.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard lock(initDetRandomMu);
    if (isInitDetRandom.load(std::memory_order_relaxed)) {
        return;
    }
    auto ops = std::make_shared<RandomOps>();
    Init(*ops, keys);
    ranDetMap().insert_or_assign(std::string(DefaultOps), std::move(ops));
    isInitDetRandom.store(true, std::memory_order_release);
}

void InitOpsRandomOne(const std::string& ops, const std::vector<std::string>& keys) {
    std::lock_guard lock(initDetRandomOneMu);
    if (ranDetMap().contains(ops)) {
        return;
    }
    auto set = std::make_shared<RandomOps>();
    Init(*set, keys);
    ranDetMap().insert(ops, std::move(set));
}

std::shared_ptr<RandomOps> GetRandomOps(std::string_view ops) {
    InitRandom(randkeys);
    const std::string name(ops.empty() ? DefaultOps : ops);
    std::shared_ptr<RandomOps> found;
    if (ranDetMap().find(name, found)) {
        return found;
    }
    core::flog::Log.Warnf("GetRandomOps %s failed", name);
    std::thread([name] { InitOpsRandomOne(name, randkeys); }).detach();
    return nullptr;
}

int64_t Intn(const Random& r, int64_t n, std::string_view name) {
    if (r.IsUseNewRandom) {
        if (std::shared_ptr<RandomOps> set = GetRandomOps(r.Ops)) {
            return Intn(*set, n, name);
        }
    }
    return FallbackIntn(n);
}

}  // namespace slots::random
