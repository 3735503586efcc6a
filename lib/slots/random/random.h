#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/slots/random/random_ops.h"

namespace slots::random {

// The operator name of the default stream set.
inline constexpr std::string_view DefaultOps = "平台";

// The streams of the default set, created at start-up in this order.
inline constexpr std::array<std::string_view, 10> DefaultStreamNames = {
    "RealAxisWin",  "RealAxisWeight", "RealAxisRow",  "RealAxisCol1", "RealAxisCol2",
    "RealAxisCol3", "RealAxisCol4",   "RealAxisCol5", "RealAxisCol6", "RealAxisWild",
};

// The stream selector a caller builds for one spin and passes by value.
struct Random {
    std::string Ops;              // operator name; empty selects the default set
    bool IsTest = false;          // carried along; no draw depends on it
    bool IsUseNewRandom = false;  // true: the named streams; false: the fallback generator
};

// The stream sets of one server by operator name, and its fallback generator. Start-up builds one
// and creates the default set in it with InitRandom before any request. Every member is safe on any
// task.
class Streams {
public:
    Streams();

    // A uniform integer in [0, n) for the stream `name`: from the operator's set when the selector
    // asks for the streams and the set exists, otherwise from the fallback generator. Throws
    // std::invalid_argument for n < 1.
    int64_t Intn(const Random& r, int64_t n, std::string_view name);

    // Creates the default set with the stream names `keys` once; later calls do nothing.
    void InitRandom(const std::vector<std::string>& keys);

    // The stream set of ops (the default set for ""), or null when it does not exist yet: then a
    // warning is logged and the set is created on a background task.
    std::shared_ptr<RandomOps> GetRandomOps(std::string_view ops);

    // Creates the set of ops with the names keys unless it exists.
    void InitOpsRandomOne(const std::string& ops, const std::vector<std::string>& keys);

    // A draw in [0, n) from the fallback generator, under its lock; its sequence is the same in
    // every Streams. Throws std::invalid_argument for n < 1.
    int64_t FallbackIntn(int64_t n);

    struct State;

private:
    // Shared with the background tasks that create an operator's set, which may finish after the
    // Streams is gone.
    std::shared_ptr<State> state_;
};

}  // namespace slots::random
