#include "src/KZ4/route/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/resource.h>

#include "lib/qel-server-core/core/flog/flog.h"
#include "lib/utils/listen.h"
#include "lib/utils/utils.h"
#include "src/KZ4/metrics/metrics.h"
#include "src/KZ4/route/access_log.h"
#include "src/KZ4/route/request.h"

namespace kz4::route {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Connections and their coroutines run on their worker's io_context under its concrete executor
// type, so resuming a coroutine and completing a socket operation copy no type-erased executor.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
template <class T>
using Task = asio::awaitable<T, Executor>;
constexpr asio::use_awaitable_t<Executor> useTask;

// The clock of connection deadlines. They are seconds long and checked by a periodic tick, so the
// kernel's coarse monotonic clock (a few milliseconds' resolution) is precise enough, and reading
// it costs a fraction of a full clock read; a request reads it once per phase.
struct DeadlineClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<DeadlineClock>;
    // Part of the clock requirements, though nothing here reads it.
    [[maybe_unused]] static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

// A connection closed while its peer may still be sending (a body over the limit, a malformed
// header) reads and drops what arrives for this long, up to this much, so the peer can finish its
// write and read the reply instead of meeting a reset.
constexpr auto drainTime = std::chrono::milliseconds(500);
constexpr size_t drainBytesLimit = 16 * utils::MaxBodyBytes;
// Room for a connection's first read, which takes a whole small request; later reads use the room
// the connection's buffer has grown to.
constexpr size_t idleReadBytes = 1024;

// Descriptors kept free of connections: log files, the log broker, the listener, the admin side.
constexpr int64_t reservedDescriptors = 64;

constexpr int64_t defaultLogPool = 16;

// Requests of slow routes (scenario searches) run one at a time on a thread of their own; at most
// this many may be running or waiting, in all and of one player. Past either bound the route's
// Busy reply answers at once.
constexpr int slowWaitingLimit = 8;
constexpr int slowWaitingPerPlayer = 2;

// What a connection is waiting for; the deadline's meaning follows from it.
enum class Phase : uint8_t {
    Idle,      // the next request's first byte (IdleTimeout)
    Reading,   // the rest of a request's header or its body (HeaderTimeout, BodyTimeout)
    Handling,  // its handler: no deadline
    Writing,   // the peer taking the reply (IdleTimeout)
    Draining,  // the peer's last bytes before the close (drainTime)
};

// One open connection, owned by its coroutine and listed on its I/O thread's worker, which alone
// touches it.
struct Conn {
    explicit Conn(Socket sock, int64_t id) : Sock(std::move(sock)), Id(id) {}

    Socket Sock;
    int64_t Id;
    Phase State = Phase::Idle;
    DeadlineClock::time_point Deadline = DeadlineClock::time_point::max();
    bool Expired = false;  // closed by its deadline or by a stop
    Conn* Prev = nullptr;
    Conn* Next = nullptr;

    void Expect(Phase phase, std::chrono::milliseconds limit) {
        State = phase;
        Deadline = DeadlineClock::now() + limit;
    }
};

// One I/O thread's context and connections. A ticking timer closes the connections whose
// deadline has passed, so a request costs a clock read per phase and no timer operation.
struct Worker {
    explicit Worker(std::chrono::milliseconds tickPeriod) : Tick(Ctx), TickPeriod(tickPeriod) {}

    asio::io_context Ctx{1};
    asio::steady_timer Tick;
    std::chrono::milliseconds TickPeriod;
    Conn* Head = nullptr;
    bool Ticking = true;  // cleared at the end of the stop: a tick then arms no other

    void Add(Conn* c) {
        c->Next = Head;
        if (Head != nullptr) {
            Head->Prev = c;
        }
        Head = c;
    }

    void Remove(Conn* c) {
        (c->Prev != nullptr ? c->Prev->Next : Head) = c->Next;
        if (c->Next != nullptr) {
            c->Next->Prev = c->Prev;
        }
        c->Prev = c->Next = nullptr;
    }

    // Closes the listed connections for which close(c) holds; their pending operations end with
    // an error and their coroutines finish.
    template <class Pred>
    void CloseWhere(Pred&& close) {
        for (Conn* c = Head; c != nullptr; c = c->Next) {
            if (!c->Expired && close(*c)) {
                c->Expired = true;
                boost::system::error_code ec;
                c->Sock.close(ec);
            }
        }
    }

    void StartTicking() {
        Tick.expires_after(TickPeriod);
        Tick.async_wait([this](const boost::system::error_code& ec) {
            if (ec || !Ticking) {
                return;
            }
            const auto now = DeadlineClock::now();
            CloseWhere([now](const Conn& c) { return c.Deadline <= now; });
            StartTicking();
        });
    }
};

struct Server {
    Server(const Router& router, ServeOptions opts, int64_t maxConnections)
        : R(router), Opts(std::move(opts)), MaxConnections(maxConnections) {}

    const Router& R;
    const ServeOptions Opts;
    const int64_t MaxConnections;
    // Worker 0 also runs the listener, the signal handler and the stop.
    std::vector<std::unique_ptr<Worker>> Workers;
    std::unique_ptr<asio::thread_pool> Pool;
    std::unique_ptr<asio::thread_pool> SlowPool;  // with slow routes only
    std::mutex SlowMu;
    int SlowWaiting = 0;
    std::unordered_map<std::string, int> SlowWaitingOf;  // by uid header
    std::unique_ptr<tcp::acceptor> Acceptor;
    std::unique_ptr<asio::steady_timer> Resume;  // the paused listener waits on it
    std::atomic<int64_t> Open{0};
    int64_t LastConnectionId = 0;  // the accept loop's alone
    std::atomic<bool> Paused{false};
    std::atomic<bool> Stopping{false};

    asio::io_context& Main() {
        return Workers.front()->Ctx;
    }

    // Takes a place for a slow request of uid, or says there is none.
    bool AdmitSlow(const std::string& uid) {
        std::lock_guard lock(SlowMu);
        int& mine = SlowWaitingOf[uid];
        if (SlowWaiting >= slowWaitingLimit || mine >= slowWaitingPerPlayer) {
            if (mine == 0) {
                SlowWaitingOf.erase(uid);
            }
            return false;
        }
        ++SlowWaiting;
        ++mine;
        return true;
    }

    void ReleaseSlow(const std::string& uid) {
        std::lock_guard lock(SlowMu);
        --SlowWaiting;
        if (--SlowWaitingOf[uid] <= 0) {
            SlowWaitingOf.erase(uid);
        }
    }

    void ConnectionClosed() {
        if (Open.fetch_sub(1) - 1 < MaxConnections && Paused.exchange(false)) {
            asio::post(Main(), [this] { Resume->cancel(); });
        }
    }
};

// A slow request's place among those running or waiting, given back when it ends whichever way
// it ends (a fault, or a coroutine destroyed at the stop, included).
struct SlowPlace {
    SlowPlace(Server& srv, std::string uid)
        : Srv(srv), Uid(std::move(uid)), Admitted(srv.AdmitSlow(Uid)) {}

    ~SlowPlace() {
        if (Admitted) {
            Srv.ReleaseSlow(Uid);
        }
    }

    SlowPlace(const SlowPlace&) = delete;
    SlowPlace& operator=(const SlowPlace&) = delete;

    Server& Srv;
    const std::string Uid;
    const bool Admitted;
};

std::string remoteText(const Socket& sock) {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) {
        return {};
    }
    return ep.address().to_string();
}

// Runs f on the pool and resumes the awaiting coroutine on its own executor with f's result (or
// its fault): a handler that waits for a log output holds a pool thread, never an I/O thread.
template <class F>
auto onPool(asio::thread_pool& pool, F f) {
    return asio::async_initiate<decltype(useTask), void(std::exception_ptr, utils::Response)>(
        [&pool](auto handler, F fn) {
            auto io = asio::get_associated_executor(handler);
            asio::post(pool, [handler = std::move(handler), fn = std::move(fn), io]() mutable {
                std::exception_ptr fault;
                utils::Response w;
                try {
                    w = fn();
                } catch (...) {
                    fault = std::current_exception();
                }
                asio::post(io, [handler = std::move(handler), fault, w = std::move(w)]() mutable {
                    std::move(handler)(fault, std::move(w));
                });
            });
        },
        useTask, std::move(f));
}

// Stops sending and drops what the peer still sends, within drainTime and drainBytesLimit.
Task<void> drain(Conn& c) {
    boost::system::error_code ec;
    c.Sock.shutdown(tcp::socket::shutdown_send, ec);
    c.Expect(Phase::Draining, std::chrono::duration_cast<std::chrono::milliseconds>(drainTime));
    std::array<char, size_t{16} * 1024> drop;
    size_t dropped = 0;
    while (!ec && dropped < drainBytesLimit) {
        dropped +=
            co_await c.Sock.async_read_some(asio::buffer(drop), asio::redirect_error(useTask, ec));
    }
}

// Answers a request that cannot be served with its short text reply, then closes.
Task<void> refuse(Conn& c, http::status status, std::chrono::milliseconds writeLimit) {
    if (c.Expired) {
        co_return;
    }
    boost::system::error_code ec;
    auto res = Refusal(status);
    c.Expect(Phase::Writing, writeLimit);
    co_await http::async_write(c.Sock, res, asio::redirect_error(useTask, ec));
    if (!ec) {
        co_await drain(c);
    }
}

// The conversation on one connection: requests one after another until the peer closes, a reply
// closes, a deadline passes or the server stops. I/O errors end it without a reply.
Task<void> converse(Server& srv, Conn& c) {
    const ServeOptions& opts = srv.Opts;
    boost::system::error_code ec;
    c.Sock.set_option(tcp::no_delay(true), ec);
    // Synchronous reads and writes on the socket then take only what is there now and report
    // would_block instead of waiting; the awaited operations are unaffected.
    c.Sock.non_blocking(true, ec);
    const std::string remote = remoteText(c.Sock);
    beast::flat_buffer buffer;
    std::string wire;  // the bytes of the latest reply written by hand
    utils::Request r;  // the latest request, its storage reused by the next
    auto token = asio::redirect_error(useTask, ec);
    for (;;) {
        if (buffer.size() == 0) {
            if (srv.Stopping.load(std::memory_order_relaxed)) {
                co_return;
            }
            // Idle until the next request's first bytes arrive. They are read here rather than
            // waited for: on a busy connection they are usually in already, and a read takes
            // them at once where a readiness wait costs a trip through the event loop and a
            // change of the socket's registration every request.
            c.Expect(Phase::Idle, opts.IdleTimeout);
            const size_t got = co_await c.Sock.async_read_some(
                buffer.prepare(std::max(idleReadBytes, buffer.capacity())), token);
            buffer.commit(got);
            if (ec) {
                co_return;
            }
        }
        c.Expect(Phase::Reading, opts.HeaderTimeout);
        http::request_parser<http::string_body> parser;
        parser.header_limit(HeaderBytesLimit);
        parser.body_limit(utils::MaxBodyBytes);
        // Most requests arrive whole in the idle read: parse from the buffer right here, and go
        // through the event loop only when the socket has nothing more yet.
        http::read_header(c.Sock, buffer, parser, ec);
        if (ec == asio::error::would_block) {
            ec = {};
            co_await http::async_read_header(c.Sock, buffer, parser, token);
        }
        // A declared length over the limit fails right after the header: that request is
        // answered through the routes' envelope below.
        const bool tooLong = ec == http::error::body_limit;
        const http::status refused = tooLong ? http::status::ok
                                     : ec ? HeaderFault(ec, buffer, !parser.get().target().empty())
                                          : HeaderRefusal(parser);
        if (ec && !tooLong && refused == http::status::ok) {
            co_return;
        }
        if (refused != http::status::ok) {
            co_await refuse(c, refused, opts.IdleTimeout);
            co_return;
        }
        if (!ec && WantsContinue(parser)) {
            http::response<http::empty_body> goOn{http::status::continue_, 11};
            co_await http::async_write(c.Sock, goOn, token);
        }
        bool fieldTooLarge = false;
        if (!ec && !parser.is_done()) {
            c.Expect(Phase::Reading, opts.BodyTimeout);
            // A chunked body's trailer fields are stored like header fields, and one too large
            // for the field table throws instead of failing the read.
            try {
                http::read(c.Sock, buffer, parser, ec);
                if (ec == asio::error::would_block) {
                    ec = {};
                    co_await http::async_read(c.Sock, buffer, parser, token);
                }
            } catch (const std::length_error&) {
                fieldTooLarge = true;
            }
        }
        if (fieldTooLarge) {
            co_await refuse(c, http::status::request_header_fields_too_large, opts.IdleTimeout);
            co_return;
        }
        if (c.Expired || (ec && ec != http::error::body_limit && !parser.is_header_done())) {
            co_return;
        }
        // A body that could not be read whole is answered through the routes' envelope; the
        // connection then closes, since the rest of the stream cannot be trusted.
        const bool closeAfter = static_cast<bool>(ec);
        c.State = Phase::Handling;
        c.Deadline = DeadlineClock::time_point::max();
        FillRequest(parser, ec, remote, r);
        utils::Response w;
        if (const Route* slow = srv.SlowPool ? SlowRoute(srv.R, r) : nullptr) {
            if (const SlowPlace place(srv, utils::GetUid(r.Headers)); place.Admitted) {
                w = co_await onPool(*srv.SlowPool, [&srv, &r, id = c.Id] {
                    core::flog::SetGoId(id);
                    return Dispatch(srv.R, r);
                });
            } else {
                core::flog::SetGoId(c.Id);
                w = Dispatch(srv.R, r, slow->Busy);
            }
        } else if (srv.Pool) {
            w = co_await onPool(*srv.Pool, [&srv, &r, id = c.Id] {
                core::flog::SetGoId(id);
                return Dispatch(srv.R, r);
            });
        } else {
            // The connection's id names the lines its requests log.
            core::flog::SetGoId(c.Id);
            w = Dispatch(srv.R, r);
        }
        if (w.Drop) {
            co_return;
        }
        if (w.Delay.count() > 0) {
            asio::steady_timer delay(c.Sock.get_executor(), w.Delay);
            co_await delay.async_wait(token);
        }
        const bool keepAlive = !closeAfter && parser.get().keep_alive() &&
                               !srv.Stopping.load(std::memory_order_relaxed);
        c.Expect(Phase::Writing, opts.IdleTimeout);
        // A reply usually fits the socket's send room: write it at once, and wait for the peer
        // only for what did not fit. The everyday reply is written from the connection's own
        // buffer; any other goes through Beast's serializer.
        bool keptAlive = keepAlive;
        const bool head = parser.get().method() == http::verb::head;
        if (!head && PlainReply(w, parser.get().version(), keepAlive, wire)) {
            size_t sent = c.Sock.write_some(asio::buffer(wire), ec);
            if (ec == asio::error::would_block || (!ec && sent < wire.size())) {
                ec = {};
                co_await asio::async_write(c.Sock, asio::buffer(wire) + sent, token);
            }
        } else {
            auto res = ToResponse(w, parser.get().version(), keepAlive);
            keptAlive = res.keep_alive();
            if (head) {
                // GET's header, Content-Length included, without the body.
                res.body().clear();
            }
            http::response_serializer<http::string_body> out{res};
            http::write(c.Sock, out, ec);
            if (ec == asio::error::would_block) {
                ec = {};
                co_await http::async_write(c.Sock, out, token);
            }
        }
        if (ec || c.Expired) {
            co_return;
        }
        if (closeAfter) {
            co_await drain(c);
            co_return;
        }
        if (!keptAlive) {
            co_return;
        }
    }
}

// One connection from accept to close. A fault escaping the conversation ends this connection
// only: it is logged with the connection's id and the server goes on.
Task<void> serveConnection(Server& srv, Worker& wk, Socket sock, int64_t id) {
    Conn c(std::move(sock), id);
    const metrics::ConnectionScope counted(srv.R.Metrics);  // the open-connections gauge
    wk.Add(&c);
    try {
        co_await converse(srv, c);
    } catch (...) {
        core::flog::SetGoId(id);
        core::flog::Log.Errorf("连接异常: connection %d closed: %v", id,
                               utils::FaultText(std::current_exception()));
    }
    boost::system::error_code ec;
    c.Sock.shutdown(tcp::socket::shutdown_both, ec);
    c.Sock.close(ec);
    wk.Remove(&c);
    srv.ConnectionClosed();
}

// Accepts connections and hands them round the workers: each worker's context is run by one
// thread, so a connection's work never contends for a scheduler with other threads. At the
// connection limit it waits until a connection closes.
asio::awaitable<void> acceptLoop(Server& srv) {
    tcp::acceptor& acceptor = *srv.Acceptor;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    size_t next = 0;
    while (!srv.Stopping.load()) {
        if (srv.Open.load() >= srv.MaxConnections) {
            core::flog::Log.Warnf("open connections at the limit of %d: accepting paused",
                                  srv.MaxConnections);
            srv.Paused.store(true);
            // A close between the check and the flag did not see the flag: look once more.
            while (srv.Open.load() >= srv.MaxConnections || !srv.Paused.exchange(false)) {
                srv.Resume->expires_at(SteadyClock::time_point::max());
                co_await srv.Resume->async_wait(token);
                if (srv.Stopping.load()) {
                    co_return;
                }
                if (!srv.Paused.load()) {
                    break;
                }
            }
            continue;
        }
        Worker& wk = *srv.Workers[next++ % srv.Workers.size()];
        Socket sock(wk.Ctx);
        co_await acceptor.async_accept(sock, token);
        if (ec) {
            if (srv.Stopping.load()) {
                co_return;
            }
            // Out of descriptors or a connection reset before accept: wait a little, go on.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(5));
            co_await pause.async_wait(token);
            continue;
        }
        srv.Open.fetch_add(1);
        const int64_t id = ++srv.LastConnectionId;
        asio::co_spawn(wk.Ctx.get_executor(), serveConnection(srv, wk, std::move(sock), id),
                       [id](const std::exception_ptr& fault) {
                           // serveConnection catches what the conversation throws; this is the
                           // last resort for a fault in its own closing steps.
                           if (fault) {
                               core::flog::SetGoId(id);
                               core::flog::Log.Errorf("连接异常: connection %d: %v", id,
                                                      utils::FaultText(fault));
                           }
                       });
    }
}

// The stop on SIGTERM or SIGINT: no more accepting, idle connections closed at once, the others
// after their current request; ends the I/O threads once all are closed or the grace has passed.
asio::awaitable<void> stopOnSignal(Server& srv, asio::signal_set& signals) {
    boost::system::error_code ec;
    const int signal = co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return;
    }
    core::flog::Log.Infof("signal %d: stopping, %d connections open", signal, srv.Open.load());
    srv.Stopping.store(true);
    // Health checks see the stop at once, while requests in flight still finish.
    if (srv.R.Metrics != nullptr) {
        srv.R.Metrics->SetServing(false);
    }
    srv.Acceptor->close(ec);
    srv.Resume->cancel();
    for (auto& w : srv.Workers) {
        asio::post(w->Ctx, [wk = w.get()] {
            wk->CloseWhere([](const Conn& c) { return c.State == Phase::Idle; });
        });
    }
    const auto deadline = SteadyClock::now() + srv.Opts.StopGrace;
    asio::steady_timer poll(srv.Main());
    while (srv.Open.load() > 0 && SteadyClock::now() < deadline) {
        poll.expires_after(std::chrono::milliseconds(10));
        co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (srv.Open.load() > 0) {
        core::flog::Log.Warnf("stop: %d connections still open after the grace period",
                              srv.Open.load());
    }
    for (auto& w : srv.Workers) {
        w->Ctx.stop();
    }
}

// The connection limit: the configured one, but always below the file limit.
int64_t connectionLimit(int64_t configured) {
    int64_t fileLimit = int64_t{1} << 20;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        fileLimit = static_cast<int64_t>(rl.rlim_cur);
    }
    const int64_t below = std::max<int64_t>(1, fileLimit - reservedDescriptors);
    return configured > 0 ? std::min(configured, below) : below;
}

// The tick of the deadline check: a quarter of the shortest limit, between 5 and 100 ms.
std::chrono::milliseconds tickPeriod(const ServeOptions& opts) {
    const auto shortest = std::min({opts.HeaderTimeout, opts.BodyTimeout, opts.IdleTimeout});
    return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
}

std::chrono::milliseconds orDefault(int64_t ms, std::chrono::milliseconds fallback) {
    return ms > 0 ? std::chrono::milliseconds(ms) : fallback;
}

}  // namespace

ServeOptions OptionsFromConfig(const conf::ServerSection& server, bool logMayWait) {
    ServeOptions opts;
    opts.Listen = server.Listen;
    opts.HeaderTimeout = orDefault(server.HeaderTimeoutMs, opts.HeaderTimeout);
    opts.BodyTimeout = orDefault(server.BodyTimeoutMs, opts.BodyTimeout);
    opts.IdleTimeout = orDefault(server.IdleTimeoutMs, opts.IdleTimeout);
    opts.MaxConnections = server.MaxConnections;
    opts.IoThreads = std::max<int64_t>(0, server.IoThreads);
    if (logMayWait) {
        opts.HandlerThreads = server.LogPool > 0 ? server.LogPool : defaultLogPool;
    }
    return opts;
}

namespace {

// Runs an I/O thread's loop with its access lines batched: the lines of the requests answered in
// one turn of the loop go out in one write, once the loop has run the work that was ready, and
// whatever is held when the loop ends is written before the thread goes.
void runBatched(asio::io_context& ctx) {
    BatchAccessLog([&ctx] { asio::post(ctx, FlushAccessLog); });
    ctx.run();
    BatchAccessLog({});
}

}  // namespace

bool Serve(const Router& router,
           const ServeOptions& opts,
           const std::function<void()>& onListening) {
    auto srv = std::make_unique<Server>(router, opts, connectionLimit(opts.MaxConnections));
    // A development server shares its machine with the game clients and load tools that talk to
    // it, so it takes half the cores: on two cores one thread serves more requests than two that
    // fight the clients for the processors.
    // A test or an operator may ask for more, to make requests of one player really overlap.
    const int64_t threads =
        opts.IoThreads > 0
            ? opts.IoThreads
            : std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency() / 2));
    for (int64_t i = 0; i < threads; ++i) {
        srv->Workers.push_back(std::make_unique<Worker>(tickPeriod(opts)));
    }
    srv->Acceptor = std::make_unique<tcp::acceptor>(srv->Main());
    srv->Resume = std::make_unique<asio::steady_timer>(srv->Main());
    if (const utils::Status opened = utils::OpenListener(*srv->Acceptor, opts.Listen); !opened) {
        std::cerr << "listen tcp " << opts.Listen << ": " << opened.Error() << std::endl;
        return false;
    }
    // Installed whatever the inherited disposition: a server started in the background by a
    // shell inherits SIGINT as ignored.
    asio::signal_set signals(srv->Main(), SIGTERM, SIGINT);
    if (opts.HandlerThreads > 0) {
        srv->Pool = std::make_unique<asio::thread_pool>(static_cast<size_t>(opts.HandlerThreads));
    }
    if (router.HasSlowRoutes) {
        srv->SlowPool = std::make_unique<asio::thread_pool>(1);
    }
    if (onListening) {
        onListening();
    }
    std::vector<std::thread> io;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& w : srv->Workers) {
        w->StartTicking();
        if (w != srv->Workers.front()) {
            guards.push_back(asio::make_work_guard(w->Ctx));
            io.emplace_back([wk = w.get()] { runBatched(wk->Ctx); });
        }
    }
    asio::co_spawn(srv->Main(), acceptLoop(*srv), asio::detached);
    asio::co_spawn(srv->Main(), stopOnSignal(*srv, signals), asio::detached);
    runBatched(srv->Main());
    for (auto& t : io) {
        t.join();
    }
    guards.clear();
    // The requests still running on the pools finish (their replies go nowhere now); then the
    // connections the grace left open are closed and their tasks run to their end, so the server
    // is destroyed with nothing of it still in use.
    if (srv->Pool) {
        srv->Pool->join();
    }
    if (srv->SlowPool) {
        srv->SlowPool->join();
    }
    for (auto& w : srv->Workers) {
        w->Ticking = false;
        w->Tick.cancel();
        w->CloseWhere([](const Conn&) { return true; });
        w->Ctx.restart();
        w->Ctx.run();
    }
    return true;
}

}  // namespace kz4::route
