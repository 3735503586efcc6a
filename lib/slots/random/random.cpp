/*
 * Serves bounded random draws, either from per-operator sets of named streams or from one locked
 * fallback generator. Intn chooses: with the selector's flag set it asks GetRandomOps for the set,
 * and a missing set makes it use the fallback while a detached thread builds one. InitRandom has
 * to run with the real names before the first lookup, because GetRandomOps otherwise creates the
 * default set from an empty name list and later calls cannot add to it.
 */
#include "lib/slots/random/random.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <libcuckoo/cuckoohash_map.hh>

#include "lib/qel-server-core/core/flog/flog.h"

namespace slots::random {

struct Streams::State {
    // The stream sets by operator name. A set is inserted only once it is filled.
    libcuckoo::cuckoohash_map<std::string, std::shared_ptr<RandomOps>> ranDetMap;
    std::atomic<bool> isInitDetRandom{false};
    std::mutex initDetRandomMu;
    std::mutex initDetRandomOneMu;
    std::mutex fallbackMu;
    Pcg128 fallback;  // under fallbackMu
};

namespace {

// Names given to operator sets: nothing fills it, so an operator set holds only its Def.
const std::vector<std::string> randkeys;

void initOpsRandomOne(Streams::State& s,
                      const std::string& ops,
                      const std::vector<std::string>& keys) {
    // Held across the check and the insert, so tasks that missed the same name at once do not each
    // build a set.
    std::lock_guard lock(s.initDetRandomOneMu);
    if (s.ranDetMap.contains(ops)) {
        return;
    }
    auto set = std::make_shared<RandomOps>();
    Init(*set, keys);
    s.ranDetMap.insert(ops, std::move(set));
}

}  // namespace

Streams::Streams() : state_(std::make_shared<State>()) {}

void Streams::InitRandom(const std::vector<std::string>& keys) {
    State& s = *state_;
    if (s.isInitDetRandom.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard lock(s.initDetRandomMu);
    // Another thread may have finished while this one waited; the mutex already orders the two, so
    // a relaxed load is enough.
    if (s.isInitDetRandom.load(std::memory_order_relaxed)) {
        return;
    }
    auto ops = std::make_shared<RandomOps>();
    Init(*ops, keys);
    s.ranDetMap.insert_or_assign(std::string(DefaultOps), std::move(ops));
    // Stored last, so a thread that reads true also finds the default set in the map.
    s.isInitDetRandom.store(true, std::memory_order_release);
}

void Streams::InitOpsRandomOne(const std::string& ops, const std::vector<std::string>& keys) {
    initOpsRandomOne(*state_, ops, keys);
}

std::shared_ptr<RandomOps> Streams::GetRandomOps(std::string_view ops) {
    InitRandom(randkeys);
    const std::string name(ops.empty() ? DefaultOps : ops);
    std::shared_ptr<RandomOps> found;
    if (state_->ranDetMap.find(name, found)) {
        return found;
    }
    core::flog::Log.Warnf("GetRandomOps %s failed", name);
    std::thread([state = state_, name] { initOpsRandomOne(*state, name, randkeys); }).detach();
    return nullptr;
}

int64_t Streams::FallbackIntn(int64_t n) {
    CheckBound(n);
    std::lock_guard lock(state_->fallbackMu);
    return static_cast<int64_t>(Bounded(state_->fallback, static_cast<uint64_t>(n)));
}

int64_t Streams::Intn(const Random& r, int64_t n, std::string_view name) {
    if (r.IsUseNewRandom) {
        if (std::shared_ptr<RandomOps> set = GetRandomOps(r.Ops)) {
            // The qualification is needed: a plain Intn would find the member function and not the
            // free one.
            return slots::random::Intn(*set, n, name);
        }
    }
    return FallbackIntn(n);
}

}  // namespace slots::random
