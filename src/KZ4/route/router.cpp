#include "src/KZ4/route/router.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>

#include <boost/stacktrace.hpp>

#include "pb/auth2/auth2.pb.h"
#include "pb/slot/slot.pb.h"

#include "lib/qel-server-core/core/flog/flog.h"
#include "lib/utils/utils.h"
#include "src/Auth/controller/controller.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/controller/controller.h"
#include "src/KZ4/dev/dev.h"
#include "src/KZ4/metrics/metrics.h"
#include "src/KZ4/route/access_log.h"
#include "src/KZ4/route/idempotency.h"

#if KZ4_CONSOLE
#include "src/KZ4/console/console.h"
#endif

namespace kz4::route {

namespace {

const Route* findRoute(const Router& router, std::string_view path) {
    for (const auto& route : router.Routes) {
        if (route.Path == path) {
            return &route;
        }
    }
    return nullptr;
}

// Whether a GET or HEAD request may reach a route: only the console's paths and the development
// controls' version are read that way (and exist only with the controls on).
bool getPath(std::string_view path) {
#if KZ4_CONSOLE
    if (path.starts_with(console::PathPrefix)) {
        return true;
    }
#endif
    return path == dev::VersionPath;
}

bool readsWithGet(const utils::Request& r) {
    return (r.Method == "GET" || r.Method == "HEAD") && getPath(r.Path);
}

// The duration with three decimals in the largest unit below it (whole nanoseconds under a
// microsecond). to_chars gives the same digits as printf's "%.3f" without its format parsing.
void appendDuration(std::string& out, std::chrono::nanoseconds d) {
    char buf[32];
    const double ns = static_cast<double>(d.count());
    double value = ns;
    int decimals = 3;
    std::string_view unit = "ns";
    if (ns < 1e3) {
        decimals = 0;
    } else if (ns < 1e6) {
        value = ns / 1e3;
        unit = "µs";
    } else if (ns < 1e9) {
        value = ns / 1e6;
        unit = "ms";
    } else {
        value = ns / 1e9;
        unit = "s";
    }
    const auto end =
        std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, decimals);
    out.append(buf, end.ptr);
    out.append(unit);
}

// The answer to an allowed origin's preflight on a route: what the actual request may use.
void answerPreflight(const utils::Request& r, utils::Response& w) {
    w.Status = 204;
    w.Fields.emplace_back("Access-Control-Allow-Methods",
                          getPath(r.Path) ? "GET, HEAD, POST" : "POST");
    w.Fields.emplace_back("Access-Control-Allow-Headers", std::string(CorsAllowHeaders));
    w.Fields.emplace_back("Access-Control-Max-Age", std::string(CorsMaxAge));
    w.Outcome = std::string(utils::OutcomeOk);
}

// next behind the player's armed faults of c.
Handler withFaults(dev::Controls& c, Handler next) {
    return [&c, next = std::move(next)](const utils::Request& r, utils::Response& w) {
        dev::ServeWithFaults(c, r, w, next);
    };
}

}  // namespace

Router SetupRouter(const Services& s) {
    game::logic::Registry& players = s.Players;
    const config::ReelSets& reels = s.Reels;
    dev::Controls* devControls = s.Controls;
    metrics::Metrics* counts = s.Metrics;
    const method::SpinContext plain{.Players = players,
                                    .Random = s.Random,
                                    .Reels = reels.Default(),
                                    .Hook = nullptr,
                                    .Counts = counts};
    // The handlers, bound to the players' records.
    auto bind = [&players](auto handler) -> Handler {
        return [&players, handler](const utils::Request& r, utils::Response& w) {
            handler(players, r, w);
        };
    };
    Handler auth = bind(auth::controller::Auth);
    Handler getInfo = bind(controller::GetInfo);
    Handler getFreeInfo = bind(controller::GetFreeInfo);
    Handler playerSelect = bind(controller::PlayerSelect);
    Handler buyFree = bind(controller::BuyFree);
    Handler heart = bind(controller::Heart);
    Router router;
    // The routes that book take a retry key: a retried request gets the first reply.
    router.Routes = {
        {"/auth/auth", auth},
        {"/kz4/slot/spin",
         WithIdempotency(players, [plain](const utils::Request& r,
                                          utils::Response& w) { controller::Spin(plain, r, w); })},
        {"/kz4/slot/getInfo", getInfo},
        {"/kz4/slot/getFreeInfo", getFreeInfo},
        {"/kz4/slot/playerSelect", WithIdempotency(players, playerSelect)},
        {"/kz4/slot/buyFree", WithIdempotency(players, buyFree)},
        {"/kz4/slot/heart", heart},
    };
    if (devControls != nullptr) {
        // Development controls: the spin plays through their hook, the game routes pass the
        // player's armed faults first, and the control routes exist. Without them, none of this
        // does, and /kz4/dev/ paths are unknown.
        dev::Controls& c = *devControls;
        // The hook lives as long as the handler that points to it.
        auto hook = std::make_shared<const method::SpinHook>(dev::SpinHookOf(c));
        method::SpinContext hooked = plain;
        hooked.Hook = hook.get();
        Handler spin = [hook, hooked](const utils::Request& r, utils::Response& w) {
            controller::Spin(hooked, r, w);
        };
        // A JSON request on a game route is read and answered in the JSON form of its messages.
        using dev::WithJsonBodies;
        router.Routes = {
            {"/auth/auth",
             WithJsonBodies(*auth2::AuthReq::descriptor(), *auth2::AuthRet::descriptor(), auth)},
            {"/kz4/slot/spin", withFaults(c, WithJsonBodies(*slot::SpinReq::descriptor(),
                                                            *slot::SpinRet::descriptor(),
                                                            WithIdempotency(players, spin)))},
            {"/kz4/slot/getInfo",
             withFaults(c, WithJsonBodies(*slot::GetInfoReq::descriptor(),
                                          *slot::GetInfoRet::descriptor(), getInfo))},
            {"/kz4/slot/getFreeInfo",
             withFaults(c, WithJsonBodies(*slot::GetFreeInfoReq::descriptor(),
                                          *slot::GetFreeInfoRet::descriptor(), getFreeInfo))},
            {"/kz4/slot/playerSelect",
             withFaults(c, WithJsonBodies(*slot::PlayerSelectReq::descriptor(),
                                          *slot::PlayerSelectRet::descriptor(),
                                          WithIdempotency(players, playerSelect)))},
            {"/kz4/slot/buyFree", withFaults(c, WithJsonBodies(*slot::BuyFreeReq::descriptor(),
                                                               *slot::BuyFreeRet::descriptor(),
                                                               WithIdempotency(players, buyFree)))},
            {"/kz4/slot/heart",
             withFaults(c, WithJsonBodies(*slot::HeartReq::descriptor(),
                                          *slot::HeartRet::descriptor(), heart))},
        };
        for (dev::Route& route : dev::Routes(c)) {
            // Read before the move below empties route.Busy.
            router.HasSlowRoutes = router.HasSlowRoutes || route.Busy != nullptr;
            router.Routes.push_back(
                {std::string(route.Path), std::move(route.Handle), std::move(route.Busy)});
        }
#if KZ4_CONSOLE
        // The development console's page and files, the only routes read with GET.
        auto game = std::make_shared<console::GameJson>(reels);
        for (std::string& path : console::Paths()) {
            router.Routes.push_back(
                {std::move(path), [game](const utils::Request& r, utils::Response& w) {
                     console::Serve(r, w, *game);
                 }});
        }
#endif
    }
    router.Metrics = counts;
    if (counts != nullptr) {
        std::vector<std::string> paths;
        paths.reserve(router.Routes.size());
        for (const Route& route : router.Routes) {
            paths.push_back(route.Path);
        }
        counts->AddRoutes(paths);
    }
    return router;
}

void ErrorHandler(const utils::Request& r,
                  utils::Response& w,
                  const Handler& next,
                  const std::string& serverName) {
    try {
        next(r, w);
    } catch (...) {
        const std::string fault = utils::FaultText(std::current_exception());
        core::flog::Log.Errorf("服务异常: %v", fault);
        const std::string alert =
            core::flog::Sprintf("服务异常: \n地址: %s\n内容: %v", r.Path, fault);
        utils::DingLogCatch(serverName, alert, 0);
        // Handlers write only as their last step, so after a fault nothing has been written.
        w = utils::Response{};
        w.Status = 200;
    }
}

namespace {

void appendAccessLine(std::string& line,
                      const utils::Request& r,
                      int status,
                      std::chrono::nanoseconds took,
                      std::chrono::system_clock::time_point at) {
    // The stamp changes once a second: each thread keeps the text of its latest second.
    thread_local std::time_t stampOf = -1;
    thread_local char stamp[32];
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    if (t != stampOf) {
        std::tm tm{};
        localtime_r(&t, &tm);
        std::strftime(stamp, sizeof(stamp), "%Y/%m/%d - %H:%M:%S", &tm);
        stampOf = t;
    }
    line.reserve(line.size() + 96 + r.RemoteAddr.size() + r.Method.size() + r.Path.size());
    line += "[KZ4] ";
    line += stamp;
    line += " | ";
    // 000: no reply was sent (the drop fault cut it), as HTTP clients write a missing status.
    line += status > 0 ? std::to_string(status) : std::string("000");
    line += " | ";
    appendDuration(line, took);
    line += " | ";
    line += r.RemoteAddr;
    line += " | ";
    line += r.Method;
    line += " \"";
    // The path is the client's text: cut and escaped, so a line stays short and one line.
    utils::AppendLogSafe(line, r.Path);
    line += '"';
}

}  // namespace

std::string AccessLine(const utils::Request& r,
                       int status,
                       std::chrono::nanoseconds took,
                       std::chrono::system_clock::time_point at) {
    std::string line;
    appendAccessLine(line, r, status, took, at);
    return line;
}

const Route* SlowRoute(const Router& router, const utils::Request& r) {
    if (!router.HasSlowRoutes || r.Method != "POST") {
        return nullptr;
    }
    const Route* route = findRoute(router, r.Path);
    return route != nullptr && route->Busy != nullptr ? route : nullptr;
}

utils::Response Dispatch(const Router& router, const utils::Request& r, const Handler& handle) {
    utils::Response w;
    // A page of an allowed origin: its preflight reaches every route, and every reply names it.
    std::string origin;
    if (router.Cors.On()) {
        origin = utils::HeaderValue(r.Headers, "Origin");
        if (!router.Cors.Allows(origin)) {
            origin.clear();
        }
    }
    const bool preflight = !origin.empty() && r.Method == "OPTIONS";
    // POST reaches every route; GET and HEAD only the console's (in a build with the console) and
    // the controls' version, which exist only with development controls on.
    const Route* route =
        r.Method == "POST" || readsWithGet(r) || preflight ? findRoute(router, r.Path) : nullptr;

    // A route's path with one trailing slash is redirected before any layer runs.
    if (route == nullptr && r.Path.size() > 1 && r.Path.back() == '/' &&
        findRoute(router, std::string_view(r.Path).substr(0, r.Path.size() - 1)) != nullptr) {
        w.Status = r.Method == "GET" ? 301 : 307;
        w.Location = r.Target;
        w.Location.erase(r.Path.size() - 1, 1);
        if (router.Metrics != nullptr) {
            router.Metrics->RecordUnrouted(metrics::OutcomeRedirect);
        }
        return w;
    }

    const auto start = std::chrono::steady_clock::now();
    const auto at = std::chrono::system_clock::now();
    try {
        if (route != nullptr && preflight) {
            answerPreflight(r, w);
        } else if (route != nullptr) {
            ErrorHandler(r, w, handle != nullptr ? handle : route->Handle, router.ServerName);
        } else {
            utils::WriteNotFound(w);
        }
    } catch (...) {
        // Fault recovery: only a fault inside ErrorHandler's own handling gets here.
        std::ostringstream report;
        report << "[Recovery] panic recovered:\n"
               << r.Method << " " << r.Target << "\n"
               << utils::FaultText(std::current_exception()) << "\n"
               << boost::stacktrace::stacktrace();
        std::cerr << report.str() << std::flush;
        w = utils::Response{};
        w.Status = 500;
    }
    if (!origin.empty() && !w.Drop) {
        w.Fields.emplace_back("Access-Control-Allow-Origin", router.Cors.Any ? "*" : origin);
        w.Fields.emplace_back("Vary", "Origin");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (router.Metrics == nullptr) {
        // Not counted.
    } else if (route == nullptr) {
        router.Metrics->RecordUnrouted(metrics::OutcomeNotFound);
    } else {
        // A handler's fault leaves a reset reply without an outcome: the client got no body.
        router.Metrics->RecordRequest(route->Path,
                                      w.Outcome.empty() ? metrics::OutcomeEmpty : w.Outcome, took);
    }
    // Built in a buffer the thread keeps, so a request allocates no line of its own.
    thread_local std::string line;
    line.clear();
    // A reply the drop fault cuts never reaches the client: no status was sent.
    appendAccessLine(line, r, w.Drop ? 0 : w.Status, took, at);
    WriteAccessLine(line);
    return w;
}

}  // namespace kz4::route
