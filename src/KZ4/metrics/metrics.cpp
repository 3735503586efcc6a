/*
 * Keeps the server's Prometheus series and turns them into text for a scrape. The constructor
 * registers the series, and the request, connection and spin methods then step them as things
 * happen. WatchStore hangs callbacks on the player store that step further series, while
 * WatchPlayers just remembers where to count. Scrape first refreshes the values that are pulled
 * rather than pushed (live players, log counts, observed return), then serialises the registry.
 * Routes must be added before requests are recorded, as the route list has no lock, and a watched
 * store must still exist when the Metrics object is destroyed.
 */
#include "src/KZ4/metrics/metrics.h"

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "lib/game/logic/slot_registry.h"
#include "lib/game/store/store.h"
#include "lib/qel-server-core/core/flog/flog.h"

namespace kz4::metrics {

namespace {

namespace prom = prometheus;

// Handling times of one request run from tens of microseconds (a spin) up to whatever a slow log
// output adds, so the buckets span 50 µs to 2.5 s.
const prom::Histogram::BucketBoundaries latencyBuckets = {0.00005, 0.0001, 0.00025, 0.0005, 0.001,
                                                          0.0025,  0.005,  0.01,    0.025,  0.05,
                                                          0.1,     0.25,   0.5,     1,      2.5};

// A route's series for the two outcomes nearly every request has, made at start so the hot path
// needs no label lookup; err keys are looked up in the family when they occur.
struct RouteSeries {
    std::string Path;
    // The series belong to their families in the registry, which keeps them at a fixed address, so
    // these pointers hold for as long as State does.
    prom::Counter* Ok = nullptr;
    prom::Counter* Empty = nullptr;
    prom::Histogram* Latency = nullptr;
};

}  // namespace

// Owns the registry and holds plain pointers into it, so no series may be used after State is
// gone. The series take updates from several threads by themselves; the log bookkeeping needs
// LogMu, and the flag and the two watched pointers are atomic so that they can be set while
// another thread scrapes or asks for health.
struct Metrics::State {
    std::shared_ptr<prom::Registry> Registry = std::make_shared<prom::Registry>();
    prom::Family<prom::Counter>* Requests = nullptr;
    prom::Family<prom::Histogram>* Latency = nullptr;
    std::vector<RouteSeries> Routes;
    prom::Gauge* OpenConnections = nullptr;
    prom::Gauge* LivePlayers = nullptr;
    std::array<prom::Counter*, 3> Spins{};  // by SpinKind
    prom::Counter* Stakes = nullptr;
    prom::Counter* Wins = nullptr;
    prom::Counter* ForcedSpins = nullptr;
    prom::Gauge* RtpObserved = nullptr;
    // Kept as families, not single series, because the reel set names for the labels arrive later,
    // through SetExactRtp.
    prom::Family<prom::Gauge>* RtpExact = nullptr;
    prom::Family<prom::Gauge>* RtpExactChoice = nullptr;

    // The logger keeps its own counts; each scrape adds what they grew by since the last one.
    struct LogSeries {
        core::flog::Output Output;
        prom::Counter* Dropped = nullptr;
        prom::Counter* Failed = nullptr;
        // The logger's counts at the last scrape, from which the next one works out the growth.
        int64_t SeenDropped = 0;
        int64_t SeenFailed = 0;
    };

    // Guards Log. Without it two scrapes at once could both add the same growth to a counter.
    std::mutex LogMu;
    std::vector<LogSeries> Log;

    std::atomic<bool> Serving{false};
    // Null until WatchStore is called; health then depends on the serving flag alone.
    std::atomic<game::store::RedisStore*> Watched{nullptr};
    std::atomic<const game::logic::Registry*> Counted{nullptr};
};

namespace {

// Adds to c what the logger's count grew by since seen; a count that fell (a rebuilt logger
// starts again from 0) is taken as it is.
void catchUp(prom::Counter& c, int64_t now, int64_t& seen) {
    // With 5 seen and 8 now it adds 3. With 5 seen and 2 now the logger has begun again, so it
    // adds 2. The counter itself never falls, as Prometheus expects of a counter.
    c.Increment(static_cast<double>(now >= seen ? now - seen : now));
    seen = now;
}

// A store command takes a round trip on loopback or a network: 20 µs to its 200 ms time-out.
const prom::Histogram::BucketBoundaries storeBuckets = {
    0.00002, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25};

// A linear search over the known routes, null when the path is not one of them. The pointer leads
// into the Routes vector, which AddRoutes may move when it grows.
const RouteSeries* findRoute(const Metrics::State& state, std::string_view path) {
    for (const RouteSeries& r : state.Routes) {
        if (r.Path == path) {
            return &r;
        }
    }
    return nullptr;
}

// Finds or creates: Add returns the existing series when the labels are already known. Each new
// outcome text makes a lasting series, so outcomes should come from a small fixed set.
prom::Counter& requestSeries(Metrics::State& state,
                             std::string_view route,
                             std::string_view outcome) {
    return state.Requests->Add({{"route", std::string(route)}, {"outcome", std::string(outcome)}});
}

}  // namespace

void Metrics::RecordRequest(std::string_view route,
                            std::string_view outcome,
                            std::chrono::nanoseconds took) {
    const RouteSeries* r = findRoute(*state_, route);
    if (r == nullptr) {
        // An unknown path is counted under the shared OtherRoute label, not under its own name, so
        // clients asking for made-up paths cannot make the number of series grow. Its time is not
        // observed.
        requestSeries(*state_, OtherRoute, outcome).Increment();
        return;
    }
    if (outcome == OutcomeOk) {
        r->Ok->Increment();
    } else if (outcome == OutcomeEmpty) {
        r->Empty->Increment();
    } else {
        // Err keys take the slower way, a label lookup in the family, as they are rare compared
        // with the two outcomes above.
        requestSeries(*state_, r->Path, outcome).Increment();
    }
    // Prometheus times are in seconds: 300 µs is observed as 0.0003 and lands in the bucket that
    // ends at 0.0005.
    r->Latency->Observe(std::chrono::duration<double>(took).count());
}

// For requests that have no route to name. They join the unknown paths under OtherRoute, and there
// is no duration to observe.
void Metrics::RecordUnrouted(std::string_view outcome) {
    requestSeries(*state_, OtherRoute, outcome).Increment();
}

// Must be paired with one ConnectionClosed per connection, or the gauge drifts away from the real
// number.
void Metrics::ConnectionOpened() {
    state_->OpenConnections->Increment();
}

void Metrics::ConnectionClosed() {
    state_->OpenConnections->Decrement();
}

void Metrics::RecordSpin(SpinKind kind, double stake, double win) {
    // The kind is the index into Spins; at throws for a value outside the array instead of
    // stepping a wrong counter.
    state_->Spins.at(static_cast<size_t>(kind))->Increment();
    // A counter ignores negative steps; stakes and wins are never negative.
    state_->Stakes->Increment(stake);
    state_->Wins->Increment(win);
}

void Metrics::ForcedSpin() {
    state_->ForcedSpins->Increment();
}

// Registers the families and creates the series whose labels are known in advance, so these show
// up as 0 before their first event.
Metrics::Metrics(const std::vector<std::string>& routes) : state_(std::make_unique<State>()) {
    State* s = state_.get();
    prom::Registry& reg = *s->Registry;
    s->Requests = &prom::BuildCounter()
                       .Name("kz4_requests_total")
                       .Help(
                           "Answered requests by route and outcome (ok, the reply's err key, or "
                           "empty for a reply without a body).")
                       .Register(reg);
    s->Latency = &prom::BuildHistogram()
                      .Name("kz4_request_duration_seconds")
                      .Help("Time from a whole request to its finished reply, by route.")
                      .Register(reg);
    // Must come after Requests and Latency are set, because AddRoutes creates its series through
    // both pointers.
    AddRoutes(routes);
    s->OpenConnections = &prom::BuildGauge()
                              .Name("kz4_open_connections")
                              .Help("Client connections open on the game address.")
                              .Register(reg)
                              .Add({});
    s->LivePlayers = &prom::BuildGauge()
                          .Name("kz4_live_players")
                          .Help("Player records held in memory (dropped after a few idle minutes).")
                          .Register(reg)
                          .Add({});
    auto& spins = prom::BuildCounter()
                      .Name("kz4_spins_total")
                      .Help(
                          "Played spins by kind: base, free (a free game) or purchase (the spin "
                          "that opens a bought series).")
                      .Register(reg);
    // The places match the numeric values of SpinKind, as RecordSpin indexes by them. A new kind
    // needs a larger array and its own line here.
    s->Spins[static_cast<size_t>(SpinKind::Base)] = &spins.Add({{"kind", "base"}});
    s->Spins[static_cast<size_t>(SpinKind::Free)] = &spins.Add({{"kind", "free"}});
    s->Spins[static_cast<size_t>(SpinKind::Purchase)] = &spins.Add({{"kind", "purchase"}});
    s->Stakes = &prom::BuildCounter()
                     .Name("kz4_stakes_total")
                     .Help("Play money charged for spins (bets and purchase prices).")
                     .Register(reg)
                     .Add({});
    s->Wins = &prom::BuildCounter()
                   .Name("kz4_wins_total")
                   .Help("Play money credited by spins.")
                   .Register(reg)
                   .Add({});
    s->ForcedSpins = &prom::BuildCounter()
                          .Name("kz4_forced_spins_total")
                          .Help("Spins whose outcome the development controls forced.")
                          .Register(reg)
                          .Add({});
    // A new gauge holds 0; the NaN promised in the help text is set by Scrape just before it
    // collects.
    s->RtpObserved = &prom::BuildGauge()
                          .Name("kz4_rtp_observed")
                          .Help(
                              "Wins divided by stakes since the start (NaN before the first "
                              "stake).")
                          .Register(reg)
                          .Add({});
    // Registered without a series, so a reel set appears here once SetExactRtp has named it.
    s->RtpExact = &prom::BuildGauge()
                       .Name("kz4_rtp_exact")
                       .Help(
                           "Designed return to player of each loaded reel set, the free-game "
                           "choice drawn uniformly.")
                       .Register(reg);
    s->RtpExactChoice = &prom::BuildGauge()
                             .Name("kz4_rtp_exact_choice")
                             .Help(
                                 "Designed return to player of each loaded reel set when the "
                                 "player always takes one free-game choice.")
                             .Register(reg);
    auto& dropped = prom::BuildCounter()
                        .Name("kz4_log_lines_dropped_total")
                        .Help("Log entries the sampling of repeated entries kept from an output.")
                        .Register(reg);
    auto& failed = prom::BuildCounter()
                       .Name("kz4_log_lines_failed_total")
                       .Help("Log lines an output could not write.")
                       .Register(reg);
    auto& kafka = prom::BuildCounter()
                      .Name("kz4_kafka_delivery_failures_total")
                      .Help(
                          "Log lines the Kafka output could not deliver (refused by the client "
                          "or reported undelivered).")
                      .Register(reg);
    using core::flog::Output;
    for (auto [output, name] :
         {std::pair{Output::Console, "console"}, std::pair{Output::File, "file"},
          std::pair{Output::Kafka, "kafka"}}) {
        State::LogSeries l;
        l.Output = output;
        l.Dropped = &dropped.Add({{"output", name}});
        // Undelivered Kafka lines have a counter of their own without labels, so the failed-lines
        // family has series for the console and the file alone. Dropped lines are counted per
        // output for all three.
        l.Failed = output == Output::Kafka ? &kafka.Add({}) : &failed.Add({{"output", name}});
        s->Log.push_back(l);
    }
}

// Also used by the constructor. Later calls must come before requests are served, since push_back
// can move the entries that RecordRequest is reading. A path given twice gets the same series
// again, and findRoute stops at the first entry.
void Metrics::AddRoutes(const std::vector<std::string>& routes) {
    State* s = state_.get();
    for (const std::string& path : routes) {
        RouteSeries r;
        r.Path = path;
        r.Ok = &s->Requests->Add({{"route", path}, {"outcome", std::string(OutcomeOk)}});
        r.Empty = &s->Requests->Add({{"route", path}, {"outcome", std::string(OutcomeEmpty)}});
        r.Latency = &s->Latency->Add({{"route", path}}, latencyBuckets);
        s->Routes.push_back(std::move(r));
    }
}

// The store's callbacks hold references to series inside state_, which is destroyed right after
// this body. Replacing the observer with an empty one first keeps a later store command from
// touching freed series.
Metrics::~Metrics() {
    if (game::store::RedisStore* store = state_->Watched.load()) {
        store->SetObserver(game::store::Observer{});
    }
}

// Sets the designed return, in total and per free-game choice. Calling it again for the same reel
// set overwrites the values, as these are gauges.
void Metrics::SetExactRtp(const std::string& reelSet,
                          double total,
                          const std::vector<double>& perChoice) {
    state_->RtpExact->Add({{"reel_set", reelSet}}).Set(total);
    for (size_t i = 0; i < perChoice.size(); ++i) {
        // Choices are numbered from 1 in the label: perChoice[0] becomes choice "1".
        state_->RtpExactChoice->Add({{"reel_set", reelSet}, {"choice", std::to_string(i + 1)}})
            .Set(perChoice[i]);
    }
}

// Meant for one store: Watched holds a single pointer, which Healthy pings and the destructor
// detaches. The store must outlive this object.
void Metrics::WatchStore(game::store::RedisStore& store) {
    state_->Watched.store(&store);
    prom::Registry& reg = *state_->Registry;
    auto& commands = prom::BuildCounter()
                         .Name("kz4_store_commands_total")
                         .Help("Player-store commands by command and outcome")
                         .Register(reg);
    prom::Histogram& latency =
        prom::BuildHistogram()
            .Name("kz4_store_latency_seconds")
            .Help("Round-trip time of player-store commands, faults and time-outs included")
            .Register(reg)
            .Add({}, storeBuckets);
    prom::Counter& conflicts = prom::BuildCounter()
                                   .Name("kz4_store_conflicts_total")
                                   .Help("Saves that lost the race to another server's save")
                                   .Register(reg)
                                   .Add({});
    // Starts at 0, so the store reads as down until the observer first reports it up.
    prom::Gauge& up = prom::BuildGauge()
                          .Name("kz4_store_up")
                          .Help("1 while the player store answered the latest command")
                          .Register(reg)
                          .Add({});
    // The callbacks live on after this function returns. They capture references to objects the
    // registry owns, not to locals, so they stay valid until the destructor takes them off.
    store.SetObserver(game::store::Observer{
        .Command =
            [&commands, &latency, &conflicts](std::string_view command,
                                              game::store::Outcome outcome,
                                              std::chrono::nanoseconds took) {
                // The label lookup per command is affordable here, being small beside the round
                // trip it measures.
                commands
                    .Add({{"command", std::string(command)},
                          {"outcome", std::string(game::store::Name(outcome))}})
                    .Increment();
                latency.Observe(std::chrono::duration<double>(took).count());
                // A lost save is counted twice on purpose: above under its outcome, and here in a
                // series of its own.
                if (outcome == game::store::Outcome::Conflict) {
                    conflicts.Increment();
                }
            },
        .Up = [&up](bool on) { up.Set(on ? 1 : 0); },
    });
}

// Keeps the address only; the count is taken at each scrape, so players must exist for as long as
// scrapes can happen.
void Metrics::WatchPlayers(const game::logic::Registry& players) {
    state_->Counted.store(&players);
}

bool Metrics::Healthy() {
    // While not serving the answer is no, without a call to the store.
    if (!Serving()) {
        return false;
    }
    game::store::RedisStore* store = state_->Watched.load();
    // Without a watched store, serving is enough. Otherwise the store is pinged on each call, so
    // the caller waits for its answer, and any outcome but Ok counts as unhealthy.
    return store == nullptr || store->Ping() == game::store::Outcome::Ok;
}

void Metrics::SetServing(bool on) {
    state_->Serving.store(on);
}

bool Metrics::Serving() const {
    return state_->Serving.load();
}

std::string Metrics::Scrape() {
    State* state = state_.get();
    const game::logic::Registry* players = state->Counted.load();
    // The live count is asked for here and not tracked as players come and go; it reads 0 until
    // WatchPlayers has been called.
    state->LivePlayers->Set(players != nullptr ? static_cast<double>(players->SlotCount()) : 0);
    {
        // Covers reading the logger's counts together with updating what was seen, so the growth
        // goes into the counters once.
        std::lock_guard lock(state->LogMu);
        for (State::LogSeries& l : state->Log) {
            catchUp(*l.Dropped, core::flog::DroppedLines(l.Output), l.SeenDropped);
            catchUp(*l.Failed, core::flog::FailedLines(l.Output), l.SeenFailed);
        }
    }
    // Free games add wins without a stake, so they raise the return of the paid spins: stakes of 4
    // and wins of 3 give 0.75. Spins may go on between the two reads, so the ratio can be slightly
    // off for one scrape.
    const double stakes = state->Stakes->Value();
    state->RtpObserved->Set(stakes > 0 ? state->Wins->Value() / stakes
                                       : std::numeric_limits<double>::quiet_NaN());
    // Collect comes last because it copies the current values; anything set after it would show up
    // one scrape late.
    return prom::TextSerializer().Serialize(state->Registry->Collect());
}

}  // namespace kz4::metrics
