#include "tools/bot/player.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>  // std::exchange, which Boost 1.74's awaitable uses without including it

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pb/auth2/auth2.pb.h"
#include "pb/dev/dev.pb.h"
#include "pb/slot/slot.pb.h"

#include "tools/bot/ledger.h"

namespace tools::bot {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::array<std::string_view, RouteCount> routePaths = {"/auth/auth",
                                                                 "/kz4/slot/spin",
                                                                 "/kz4/slot/getInfo",
                                                                 "/kz4/slot/getFreeInfo",
                                                                 "/kz4/slot/playerSelect",
                                                                 "/kz4/slot/buyFree",
                                                                 "/kz4/slot/heart",
                                                                 "/kz4/dev/reelset"};

// Sessions that end in an error wait this long before the next login, so a server that is gone
// is not hammered.
constexpr auto retryDelay = std::chrono::milliseconds(200);
// A feature left running at the end of a session is played out, within this many spins.
constexpr int maxExtraSpins = 2000;

// A player's keep-alive connection to one server, opened at its first request there and again
// after an error closed it.
struct Connection {
    const Server* Target = nullptr;
    // Put before the route in the problems the server's replies give rise to: its url when there
    // are several servers, so the report says which one; empty with one, whose url heads the
    // report.
    std::string Name;
    tcp::resolver::results_type Endpoints;
    std::optional<beast::tcp_stream> Stream;
    beast::flat_buffer Buffer;
};

struct Player {
    int Index = 0;
    const Options* Opt = nullptr;
    Progress* Shared = nullptr;
    asio::any_io_executor Executor;
    Clock::time_point Deadline;           // duration mode only
    const PlayedSet* Set = nullptr;       // the reel set to be put on after each login; null: the
                                          // server's own
    std::vector<Connection> Connections;  // one per server, in Options::Servers' order
    uint64_t Requests = 0;                // sent so far, which picks the next one's server
    const Connection* Replied = nullptr;  // the server of the last request
    std::mt19937_64 Rng;
    Stats Figures;

    std::string Uid;
    std::string Token;
    Ledger Book;
    // The paid round being counted: its stake and what it has returned so far, the free games
    // it triggered included. A round bought by a purchase spin is not counted.
    bool RoundOpen = false;
    double RoundStake = 0;
    double RoundReturn = 0;
};

bool stopping(const Player& p) {
    if (p.Shared->Stop.load(std::memory_order_relaxed)) {
        return true;
    }
    return p.Opt->DurationSeconds > 0 && Clock::now() >= p.Deadline;
}

void note(Player& p, const std::string& what) {
    if (p.Opt->Verbose) {
        std::fprintf(stderr, "player %d uid %s: %s\n", p.Index, p.Uid.c_str(), what.c_str());
    }
    if (p.Figures.Examples.size() < MaxExamples) {
        p.Figures.Examples.push_back("uid " + p.Uid + ": " + what);
    }
    p.Shared->Problems.fetch_add(1, std::memory_order_relaxed);
    if (p.Opt->FailFast) {
        p.Shared->Stop.store(true);
    }
}

void error(Player& p, const std::string& kind, const std::string& detail) {
    p.Figures.Errors[kind] += 1;
    note(p, kind + ": " + detail);
}

// Counts the mismatches of one reply; true when there were any. With several servers each
// names the one that replied.
bool mismatched(Player& p, const std::vector<Mismatch>& found) {
    const std::string from = p.Replied == nullptr || p.Replied->Name.empty()
                                 ? std::string()
                                 : " (reply of " + p.Replied->Name + ")";
    for (const Mismatch& m : found) {
        p.Figures.Mismatches[m.Field] += 1;
        std::string what = m.Field;
        what.append(" is ").append(m.Got).append(", the ledger says ").append(m.Want).append(from);
        note(p, what);
    }
    return !found.empty();
}

void closeConnection(Connection& c) {
    if (c.Stream) {
        boost::system::error_code ignored;
        c.Stream->socket().close(ignored);
        c.Stream.reset();
    }
}

void closeRound(Player& p) {
    if (p.RoundOpen) {
        AddRound(p.Figures.Rtp, p.RoundStake, p.RoundReturn);
        p.RoundOpen = false;
    }
}

// How one try of a request on one server ended.
struct Try {
    http::response<http::string_body> Reply;  // whole when Kind is empty
    std::string Kind;                         // the error's kind; empty when the reply arrived
    std::string Detail;                       // the server's url, the route and what went wrong
    // Nothing of a reply arrived: the request could not be sent, or its connection ended before
    // the reply's first byte. The server never answered it, so another may.
    bool Unanswered = false;
    uint64_t Micros = 0;  // from the request's first byte to the reply's last
};

// Sends one request on c, opening the connection when it is closed; an error closes it.
asio::awaitable<Try> send(Player& p,
                          Connection& c,
                          Route route,
                          const http::request<http::string_body>& httpReq) {
    Try t;
    boost::system::error_code ec;
    auto fail = [&](const char* kind, bool unanswered) {
        t.Kind = ec == beast::error::timeout ? "timeout" : kind;
        t.Detail = c.Name + std::string(routePaths[route]) + ": " + ec.message();
        t.Unanswered = unanswered;
        closeConnection(c);
        return std::move(t);
    };
    if (!c.Stream) {
        c.Stream.emplace(p.Executor);
        c.Buffer.clear();
        c.Stream->expires_after(p.Opt->Timeout);
        co_await c.Stream->async_connect(c.Endpoints,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return fail("connect", true);
        }
        c.Stream->socket().set_option(tcp::no_delay(true), ec);
    }
    const auto started = Clock::now();
    c.Stream->expires_after(p.Opt->Timeout);
    // A request not written whole cannot have been served.
    co_await http::async_write(*c.Stream, httpReq, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return fail("write", true);
    }
    http::response_parser<http::string_body> parser;
    co_await http::async_read(*c.Stream, c.Buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        // The connection ended with not a byte of the reply: a server that closed it while idle
        // (on a graceful stop, say) never read the request. A time-out is no such end: the
        // server may still be serving it.
        const bool nothing = !parser.got_some() && c.Buffer.size() == 0;
        const bool ended = ec == http::error::end_of_stream || ec == asio::error::connection_reset;
        co_return fail("read", nothing && ended);
    }
    t.Micros = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
    t.Reply = parser.release();
    co_return t;
}

// The outcome of a request's last try on c: an error recorded with the earlier tries' failures
// before it (tried), or the reply decoded into ret. False after an error.
template <class Ret>
bool settle(
    Player& p, Route route, Connection& c, const std::string& tried, const Try& t, Ret& ret) {
    if (!t.Kind.empty()) {
        error(p, t.Kind, tried + t.Detail);
        return false;
    }
    const std::string where = c.Name + std::string(routePaths[route]);
    const http::response<http::string_body>& res = t.Reply;
    Record(p.Figures.Latency[route], t.Micros);
    if (!res.keep_alive()) {
        closeConnection(c);
    }
    if (res.result_int() != 200) {
        if (route == DevReelSet) {
            // 404 is what a server without the development controls answers.
            error(p, "reelset",
                  where + ": status " + std::to_string(res.result_int()) +
                      (res.result() == http::status::not_found
                           ? " (are the development controls on? KZ4.Dev.Enable: true)"
                           : ""));
        } else {
            error(p, "status", where + ": " + std::to_string(res.result_int()));
        }
        return false;
    }
    if (!ret.ParseFromString(res.body())) {
        error(p, "decode", where + ": " + std::to_string(res.body().size()) + " bytes");
        return false;
    }
    return true;
}

// Posts one request to the player's next server and decodes the reply into ret; false after an
// error (recorded), after which that server's connection is closed. With several servers a
// request none of whose reply arrived goes on to the next server in turn, each at most once, as a
// load balancer passes on a request its server left unanswered; the error is recorded only when
// every server has failed it. A reply that broke off is never sent again: the server may have
// booked it.
template <class Ret, class Req>
asio::awaitable<bool> call(Player& p, Route route, const Req& req, Ret& ret) {
    const size_t servers = p.Connections.size();
    const size_t first = ServerFor(p.Index, p.Requests, servers);
    p.Requests += 1;

    http::request<http::string_body> httpReq{http::verb::post, std::string(routePaths[route]), 11};
    httpReq.set(http::field::content_type, "application/x-protobuf");
    if (route != Login) {
        httpReq.set("uid", p.Uid);
        httpReq.set("gt", "KZ4");
        httpReq.set("token", p.Token);
    }
    httpReq.body() = req.SerializeAsString();
    httpReq.prepare_payload();

    std::string tried;  // the earlier tries' failures, for the error's detail
    for (size_t i = 0;; ++i) {
        Connection& c = p.Connections[(first + i) % servers];
        p.Replied = &c;
        httpReq.set(http::field::host, c.Target->Host);
        Try t = co_await send(p, c, route, httpReq);
        if (!t.Unanswered || i + 1 == servers) {
            co_return settle(p, route, c, tried, t, ret);
        }
        p.Figures.Failovers += 1;
        if (p.Opt->Verbose) {
            std::fprintf(stderr, "player %d uid %s: %s: %s; on to %s\n", p.Index, p.Uid.c_str(),
                         t.Kind.c_str(), t.Detail.c_str(),
                         p.Connections[(first + i + 1) % servers].Name.c_str());
        }
        tried.append(t.Detail).append(", then ");
    }
}

asio::awaitable<bool> getInfo(Player& p) {
    slot::GetInfoRet ret;
    if (!co_await call(p, GetInfo, slot::GetInfoReq(), ret)) {
        co_return false;
    }
    if (mismatched(p, BookGetInfo(p.Book, p.Uid, ret))) {
        Resync(p.Book, ret);
    }
    co_return true;
}

asio::awaitable<bool> getFreeInfo(Player& p) {
    slot::GetFreeInfoRet ret;
    if (!co_await call(p, GetFreeInfo, slot::GetFreeInfoReq(), ret)) {
        co_return false;
    }
    mismatched(p, CheckGetFreeInfo(p.Book, ret));
    co_return true;
}

asio::awaitable<bool> heart(Player& p) {
    slot::HeartRet ret;
    if (!co_await call(p, Heart, slot::HeartReq(), ret)) {
        co_return false;
    }
    mismatched(p, CheckHeart(ret));
    co_return true;
}

asio::awaitable<bool> choose(Player& p) {
    const int choice = p.Opt->Choice > 0
                           ? p.Opt->Choice
                           : static_cast<int>(std::uniform_int_distribution<int>(1, 5)(p.Rng));
    slot::PlayerSelectReq req;
    req.set_select(choice);
    slot::PlayerSelectRet ret;
    if (!co_await call(p, PlayerSelect, req, ret)) {
        co_return false;
    }
    const bool pending = p.Book.Status == 1;
    mismatched(p, BookPlayerSelect(p.Book, choice, ret));
    p.Figures.Choices += pending ? 1 : 0;
    co_return true;
}

asio::awaitable<bool> buyFree(Player& p) {
    // Mostly one series, sometimes two, sometimes none (which the server refuses).
    static constexpr std::array<int64_t, 10> counts = {0, 1, 1, 1, 1, 1, 1, 1, 2, 2};
    const int64_t count =
        counts[std::uniform_int_distribution<size_t>(0, counts.size() - 1)(p.Rng)];
    slot::BuyFreeReq req;
    req.set_bet(p.Opt->Bet);
    req.set_count(count);
    req.set_buybonus(BuyBonus);
    slot::BuyFreeRet ret;
    if (!co_await call(p, BuyFree, req, ret)) {
        co_return false;
    }
    const bool accepted = PurchaseAccepted(p.Book, p.Opt->Bet, count);
    (accepted ? p.Figures.Purchases : p.Figures.PurchasesRefused) += 1;
    mismatched(p, BookBuyFree(p.Book, p.Opt->Bet, count, ret));
    co_return true;
}

asio::awaitable<bool> spin(Player& p) {
    const SpinPlan plan = PlanSpin(p.Book, p.Opt->Bet);
    slot::SpinReq req;
    req.set_bet(p.Opt->Bet);
    slot::SpinRet ret;
    if (!co_await call(p, Spin, req, ret)) {
        co_return false;
    }
    if (!ret.err().empty() && ret.err() != "server.bz") {
        // Nothing is booked on a refusal; the ledger stays as it was.
        error(p, "err " + ret.err(), "spin refused");
        co_return true;
    }
    if (plan.Refused || !ret.err().empty()) {
        p.Figures.Declined += plan.Refused ? 1 : 0;
        mismatched(p, CheckSpin(p.Book, plan, ret, std::nullopt));
        co_return true;
    }
    const std::optional<Screen> screen = ParseSpinList(ret.spinlist());
    double win = 0;
    if (screen) {
        win = BookSpin(p.Book, plan, *screen);
    }
    if (mismatched(p, CheckSpin(p.Book, plan, ret, screen))) {
        Resync(p.Book, ret);
    }
    p.Figures.FreeSpins += plan.Free ? 1 : 0;
    p.Figures.PurchaseSpins += plan.Purchase ? 1 : 0;
    p.Figures.FreePurchaseSpins += plan.Purchase && plan.Free ? 1 : 0;
    if (!plan.Free) {
        closeRound(p);
        if (!plan.Purchase) {
            p.RoundOpen = true;
            p.RoundStake = plan.Cost;
            p.RoundReturn = win;
        }
    } else if (p.RoundOpen) {
        p.RoundReturn += win;
    }
    co_return true;
}

// Puts the player on its reel set. When the server does not (a refusal, an error) the whole run
// stops: every later login would meet the same, and rounds on another set would be counted under
// this one.
asio::awaitable<bool> reelSet(Player& p) {
    dev::ReelSetReq req;
    req.set_name(p.Set->Name);
    dev::ReelSetRet ret;
    bool ok = co_await call(p, DevReelSet, req, ret);
    if (ok && !ret.err().empty()) {
        error(p, "reelset", "the server refused " + p.Set->Name + ": " + ret.err());
        ok = false;
    } else if (ok && ret.name() != p.Set->Name) {
        error(p, "reelset",
              "asked for " + p.Set->Name + ", the server put the player on " +
                  (ret.name().empty() ? "no set" : ret.name()));
        ok = false;
    }
    if (!ok) {
        p.Shared->Stop.store(true);
        co_return false;
    }
    // The server's figure comes from its own file of that name: a different figure means the
    // bot's copy is not the file the server plays, and its exact RTP would be the wrong yardstick.
    if (!(std::abs(ret.rtp() - p.Set->RandomRtp) <= 1e-9)) {
        char got[32];
        char want[32];
        std::snprintf(got, sizeof(got), "%.12g", ret.rtp());
        std::snprintf(want, sizeof(want), "%.12g", p.Set->RandomRtp);
        mismatched(p, {{"reelset.rtp", got, want}});
    }
    co_return true;
}

// getInfo, then getFreeInfo: the whole record as the client can see it.
asio::awaitable<bool> checkState(Player& p) {
    if (!co_await getInfo(p)) {
        co_return false;
    }
    const bool ok = co_await getFreeInfo(p);
    co_return ok;
}

// One spin with the requests that follow it: the choice when one is pending.
asio::awaitable<bool> round(Player& p) {
    if (!co_await spin(p)) {
        co_return false;
    }
    if (p.Book.Status != 1) {
        co_return true;
    }
    if (!co_await getFreeInfo(p)) {
        co_return false;
    }
    const bool ok = co_await choose(p);
    co_return ok;
}

// A login and its rounds; false when it ended in an error.
asio::awaitable<bool> session(Player& p) {
    auth2::AuthReq login;
    login.set_gametype("KZ4");
    auth2::AuthRet auth;
    p.Uid.clear();
    if (!co_await call(p, Login, login, auth)) {
        co_return false;
    }
    p.Uid = auth.user().uid();
    p.Token = auth.token();
    if (p.Uid.empty() || p.Token.empty()) {
        error(p, "login", "no uid or token");
        co_return false;
    }
    if (p.Opt->Verbose) {
        std::fprintf(stderr, "player %d login uid %s token %s\n", p.Index, p.Uid.c_str(),
                     p.Token.c_str());
    }
    if (p.Set != nullptr && !co_await reelSet(p)) {
        co_return false;
    }
    p.Book = Ledger();
    p.RoundOpen = false;
    p.Figures.Sessions += 1;
    if (!co_await checkState(p)) {
        co_return false;
    }
    const Options& o = *p.Opt;
    for (int64_t i = 0; i < o.Rounds && !stopping(p); ++i) {
        if (std::bernoulli_distribution(o.BuyRate)(p.Rng)) {
            if (!co_await buyFree(p)) {
                co_return false;
            }
        }
        if (!co_await round(p)) {
            co_return false;
        }
        p.Figures.Rounds += 1;
        p.Shared->Rounds.fetch_add(1, std::memory_order_relaxed);
        if (o.HeartEvery > 0 && (i + 1) % o.HeartEvery == 0) {
            if (!co_await heart(p)) {
                co_return false;
            }
        }
        if (o.InfoEvery > 0 && (i + 1) % o.InfoEvery == 0) {
            if (!co_await checkState(p)) {
                co_return false;
            }
        }
    }
    // Play out a running feature so that its round is counted whole.
    for (int extra = 0; extra < maxExtraSpins && (p.Book.FgCount > 0 || p.Book.Status == 1) &&
                        !p.Shared->Stop.load(std::memory_order_relaxed);
         ++extra) {
        if (!co_await round(p)) {
            co_return false;
        }
        p.Figures.ExtraSpins += 1;
    }
    closeRound(p);
    const bool ok = co_await checkState(p);
    co_return ok;
}

asio::awaitable<void> play(Player& p) {
    try {
        while (!stopping(p)) {
            const bool ok = co_await session(p);
            if (p.Opt->DurationSeconds <= 0) {
                break;
            }
            if (!ok) {
                asio::steady_timer wait(p.Executor, retryDelay);
                co_await wait.async_wait(asio::use_awaitable);
            }
        }
    } catch (const std::exception& e) {
        error(p, "fault", e.what());
    }
    for (Connection& c : p.Connections) {
        if (c.Stream) {
            boost::system::error_code ignored;
            c.Stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            c.Stream.reset();
        }
    }
}

// Calls tick about four times a second until no player is left, then ends the signal wait so that
// the context runs out of work.
asio::awaitable<void> watch(asio::any_io_executor executor,
                            const std::atomic<int>& left,
                            asio::signal_set& signals,
                            std::function<void()> tick) {
    asio::steady_timer poll(executor);
    for (int n = 1; left.load() > 0; ++n) {
        poll.expires_after(std::chrono::milliseconds(50));
        co_await poll.async_wait(asio::use_awaitable);
        if (n % 5 == 0) {
            tick();
        }
    }
    signals.cancel();
}

}  // namespace

size_t ServerFor(int player, uint64_t request, size_t servers) {
    return static_cast<size_t>((request + static_cast<uint64_t>(player)) % servers);
}

void Merge(Stats& into, const Stats& from) {
    for (size_t i = 0; i < into.Latency.size(); ++i) {
        Merge(into.Latency[i], from.Latency[i]);
    }
    for (const auto& [k, n] : from.Errors) {
        into.Errors[k] += n;
    }
    for (const auto& [k, n] : from.Mismatches) {
        into.Mismatches[k] += n;
    }
    for (const std::string& e : from.Examples) {
        if (into.Examples.size() < MaxExamples) {
            into.Examples.push_back(e);
        }
    }
    into.Rounds += from.Rounds;
    into.ExtraSpins += from.ExtraSpins;
    into.Sessions += from.Sessions;
    into.Choices += from.Choices;
    into.FreeSpins += from.FreeSpins;
    into.Purchases += from.Purchases;
    into.PurchasesRefused += from.PurchasesRefused;
    into.PurchaseSpins += from.PurchaseSpins;
    into.FreePurchaseSpins += from.FreePurchaseSpins;
    into.Declined += from.Declined;
    into.Failovers += from.Failovers;
    Merge(into.Rtp, from.Rtp);
    if (into.Sets.size() < from.Sets.size()) {
        into.Sets.resize(from.Sets.size());
    }
    for (size_t i = 0; i < from.Sets.size(); ++i) {
        into.Sets[i].Players += from.Sets[i].Players;
        Merge(into.Sets[i].Rtp, from.Sets[i].Rtp);
    }
}

Stats Run(const Options& opt,
          Progress& progress,
          double& seconds,
          const std::function<void(double)>& tick) {
    if (opt.Servers.empty()) {
        throw std::runtime_error("no server to play against");
    }
    asio::io_context io(static_cast<int>(opt.Threads));
    Stats total;
    tcp::resolver resolver(io);
    std::vector<Connection> connections(opt.Servers.size());
    for (size_t i = 0; i < opt.Servers.size(); ++i) {
        const Server& server = opt.Servers[i];
        boost::system::error_code ec;
        connections[i].Target = &server;
        connections[i].Endpoints = resolver.resolve(server.Host, server.Port, ec);
        if (ec) {
            total.Errors["resolve"] += 1;
            total.Examples.push_back("resolve " + server.Host + ":" + server.Port + ": " +
                                     ec.message());
            seconds = 0;
            return total;
        }
        if (opt.Servers.size() >= 2) {
            std::string_view url = server.Url;
            if (!url.empty() && url.back() == '/') {
                url.remove_suffix(1);
            }
            connections[i].Name = std::string(url);
        }
    }
    const auto started = Clock::now();

    const size_t sets = opt.Sets.size() >= 2 ? opt.Sets.size() : 0;
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < opt.Players; ++i) {
        auto p = std::make_unique<Player>();
        p->Index = i;
        p->Opt = &opt;
        p->Shared = &progress;
        p->Executor = io.get_executor();
        // Each player opens its own connections: copied are only the servers' addresses.
        p->Connections.resize(connections.size());
        for (size_t s = 0; s < connections.size(); ++s) {
            p->Connections[s].Target = connections[s].Target;
            p->Connections[s].Name = connections[s].Name;
            p->Connections[s].Endpoints = connections[s].Endpoints;
        }
        p->Deadline = started + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(opt.DurationSeconds));
        p->Rng.seed(opt.Seed * 1000003 + static_cast<uint64_t>(i));
        if (sets > 0) {
            p->Set = &opt.Sets[static_cast<size_t>(i) % sets];
        }
        players.push_back(std::move(p));
    }

    // The signal wait and the monitor share a strand; players touch only their own state and
    // the atomics of progress.
    auto strand = asio::make_strand(io);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait(asio::bind_executor(strand, [&](const boost::system::error_code& e, int) {
        if (!e) {
            progress.Stop.store(true);
        }
    }));
    std::atomic<int> left{opt.Players};
    for (auto& p : players) {
        asio::co_spawn(io, play(*p), [&](const std::exception_ptr&) { left.fetch_sub(1); });
    }
    asio::co_spawn(
        strand,
        watch(strand, left, signals,
              [&] {
                  if (tick) {
                      tick(std::chrono::duration<double>(Clock::now() - started).count());
                  }
              }),
        asio::detached);

    std::vector<std::thread> threads;
    for (unsigned t = 1; t < opt.Threads; ++t) {
        threads.emplace_back([&io] { io.run(); });
    }
    io.run();
    for (auto& t : threads) {
        t.join();
    }
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
    total.Sets.resize(sets);
    for (const auto& p : players) {
        Merge(total, p->Figures);
        if (sets > 0) {
            SetFigures& share = total.Sets[static_cast<size_t>(p->Index) % sets];
            share.Players += 1;
            Merge(share.Rtp, p->Figures.Rtp);
        }
    }
    return total;
}

}  // namespace tools::bot
