#include "src/KZ4/metrics/metrics.h"

#include <chrono>
#include <cmath>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "lib/game/logic/slot_registry.h"
#include "lib/qel-server-core/core/flog/flog.h"
#include "src/KZ4/metrics/admin.h"
#include "src/KZ4/metrics/metrics_testing.h"

namespace {

namespace metrics = kz4::metrics;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using std::chrono::microseconds;

const std::vector<std::string> routes = {"/auth/auth", "/kz4/slot/spin", "/kz4/slot/getInfo"};

// Each test counts on metrics of its own and checks what its steps added to the counts it read
// first.
class Metrics : public testing::Test {
protected:
    double value(const std::string& name, const metrics::SampleLabels& labels = {}) {
        auto v = metrics::ParseScrape(m.Scrape()).Get(name, labels);
        EXPECT_TRUE(v.has_value()) << name;
        return v.value_or(-1);
    }

    // What a series grew by from the scrape `before` to `after`; a series that first shows in
    // `after` grew from 0, one missing from `after` is -1.
    static double grown(const metrics::Samples& before,
                        const metrics::Samples& after,
                        const std::string& name,
                        const metrics::SampleLabels& labels = {}) {
        auto now = after.Get(name, labels);
        if (!now) {
            return -1;
        }
        return *now - before.Get(name, labels).value_or(0);
    }

    metrics::Metrics m{routes};
};

TEST_F(Metrics, RequestsCountByRouteAndOutcome) {
    struct Case {
        std::string Route;
        std::string Outcome;
        int Times;
    };

    const std::vector<Case> cases = {
        {"/kz4/slot/spin", "ok", 5},
        {"/kz4/slot/spin", "server.dlgq", 2},
        {"/kz4/slot/spin", "read body error", 1},  // an err key with spaces is a label as it is
        {"/kz4/slot/getInfo", "empty", 3},
        {"/auth/auth", "ok", 1},
        {"/kz4/slot/gone", "ok", 2},  // a path that is no route counts under "other"
    };
    const auto before = metrics::ParseScrape(m.Scrape());
    for (const Case& c : cases) {
        for (int i = 0; i < c.Times; ++i) {
            m.RecordRequest(c.Route, c.Outcome, microseconds(120));
        }
    }
    m.RecordUnrouted("not_found");

    const auto s = metrics::ParseScrape(m.Scrape());
    auto requests = [&](const std::string& route, const std::string& outcome) {
        return grown(before, s, "kz4_requests_total", {{"route", route}, {"outcome", outcome}});
    };
    EXPECT_EQ(requests("/kz4/slot/spin", "ok"), 5);
    EXPECT_EQ(requests("/kz4/slot/spin", "server.dlgq"), 2);
    EXPECT_EQ(requests("/kz4/slot/spin", "read body error"), 1);
    // Made at start, so it shows (as 0) before anything was counted under it.
    EXPECT_TRUE(
        before.Get("kz4_requests_total", {{"route", "/kz4/slot/spin"}, {"outcome", "empty"}}));
    EXPECT_EQ(requests("/kz4/slot/spin", "empty"), 0);
    EXPECT_EQ(requests("/kz4/slot/getInfo", "empty"), 3);
    EXPECT_EQ(requests("/auth/auth", "ok"), 1);
    EXPECT_EQ(requests("other", "ok"), 2);
    EXPECT_EQ(requests("other", "not_found"), 1);
    EXPECT_FALSE(s.Get("kz4_requests_total", {{"route", "/kz4/slot/gone"}, {"outcome", "ok"}}));

    // Latency is observed per route: 120 µs falls in the 250 µs bucket but not the 100 µs one.
    auto bucket = [&](const std::string& route, const std::string& le) {
        return grown(before, s, "kz4_request_duration_seconds_bucket",
                     {{"route", route}, {"le", le}});
    };
    EXPECT_EQ(grown(before, s, "kz4_request_duration_seconds_count", {{"route", "/kz4/slot/spin"}}),
              8);
    EXPECT_EQ(bucket("/kz4/slot/spin", "0.0001"), 0);
    EXPECT_EQ(bucket("/kz4/slot/spin", "0.00025"), 8);
    EXPECT_NEAR(grown(before, s, "kz4_request_duration_seconds_sum", {{"route", "/kz4/slot/spin"}}),
                8 * 120e-6, 1e-12);
    EXPECT_EQ(
        grown(before, s, "kz4_request_duration_seconds_count", {{"route", "/kz4/slot/getInfo"}}),
        3);
    EXPECT_FALSE(s.Get("kz4_request_duration_seconds_count", {{"route", "other"}}));
}

TEST_F(Metrics, SpinsStakesWinsAndRtp) {
    const auto before = metrics::ParseScrape(m.Scrape());
    // Only this test stakes and sets the designed figures: on its first run in the process the
    // observed ratio is still unknown and no set has its figure.
    if (before.Get("kz4_stakes_total") == 0) {
        EXPECT_TRUE(std::isnan(before.Get("kz4_rtp_observed").value_or(0)));
        EXPECT_FALSE(before.Get("kz4_rtp_exact", {{"reel_set", "a.json"}}));
    }

    m.RecordSpin(metrics::SpinKind::Base, 2, 0);
    m.RecordSpin(metrics::SpinKind::Base, 2, 3.5);
    m.RecordSpin(metrics::SpinKind::Purchase, 40, 10);
    m.RecordSpin(metrics::SpinKind::Free, 0, 7.25);
    m.ForcedSpin();
    m.ForcedSpin();
    m.SetExactRtp("a.json", 0.9001, {0.9, 0.91, 0.92, 0.93, 0.94});
    m.SetExactRtp("b.json", 0.96, {0.96});

    const auto s = metrics::ParseScrape(m.Scrape());
    EXPECT_EQ(grown(before, s, "kz4_spins_total", {{"kind", "base"}}), 2);
    EXPECT_EQ(grown(before, s, "kz4_spins_total", {{"kind", "free"}}), 1);
    EXPECT_EQ(grown(before, s, "kz4_spins_total", {{"kind", "purchase"}}), 1);
    EXPECT_EQ(grown(before, s, "kz4_stakes_total"), 44);
    EXPECT_EQ(grown(before, s, "kz4_wins_total"), 20.75);
    // The observed figure covers every stake since the start.
    EXPECT_NEAR(s.Get("kz4_rtp_observed").value_or(-1),
                s.Get("kz4_wins_total").value_or(0) / s.Get("kz4_stakes_total").value_or(0), 1e-12);
    EXPECT_EQ(grown(before, s, "kz4_forced_spins_total"), 2);
    EXPECT_EQ(s.Get("kz4_rtp_exact", {{"reel_set", "a.json"}}), 0.9001);
    EXPECT_EQ(s.Get("kz4_rtp_exact", {{"reel_set", "b.json"}}), 0.96);
    EXPECT_EQ(s.Get("kz4_rtp_exact_choice", {{"reel_set", "a.json"}, {"choice", "1"}}), 0.9);
    EXPECT_EQ(s.Get("kz4_rtp_exact_choice", {{"reel_set", "a.json"}, {"choice", "5"}}), 0.94);
}

TEST_F(Metrics, OpenConnectionsAndLivePlayers) {
    game::logic::Registry registry;
    m.WatchPlayers(registry);
    const double players = value("kz4_live_players");
    const double open = value("kz4_open_connections");
    {
        metrics::ConnectionScope first(&m);
        metrics::ConnectionScope second(&m);
        EXPECT_EQ(value("kz4_open_connections"), open + 2);
        registry.GetSlot("KZ4", "metrics-live-1");
        EXPECT_EQ(value("kz4_live_players"), players + 1);
    }
    EXPECT_EQ(value("kz4_open_connections"), open);
    registry.ResetSlot("KZ4", "metrics-live-1");
    EXPECT_EQ(value("kz4_live_players"), players);
}

TEST_F(Metrics, LogOutputFailuresFollowTheLogger) {
    using core::flog::Output;
    const auto before = metrics::ParseScrape(m.Scrape());
    core::core_conf::LogConfig cfg;
    cfg.Stdout = "/dev/full";  // every console write fails (and is reported on standard error)
    core::flog::InitLoggerWithConfig(cfg);
    core::flog::Log.Infof("one");
    const double first = value("kz4_log_lines_failed_total", {{"output", "console"}});
    EXPECT_EQ(first, core::flog::FailedLines(Output::Console));
    // The working directory's line and "one".
    EXPECT_GE(first - before.Get("kz4_log_lines_failed_total", {{"output", "console"}}).value_or(0),
              2);
    core::flog::Log.Infof("two");
    core::flog::Log.Infof("three");
    // Each scrape adds only what the logger's count grew by.
    EXPECT_EQ(value("kz4_log_lines_failed_total", {{"output", "console"}}), first + 2);
    EXPECT_EQ(value("kz4_log_lines_failed_total", {{"output", "console"}}), first + 2);
    const auto after = metrics::ParseScrape(m.Scrape());
    EXPECT_EQ(grown(before, after, "kz4_log_lines_failed_total", {{"output", "file"}}), 0);
    EXPECT_EQ(grown(before, after, "kz4_kafka_delivery_failures_total"), 0);
    EXPECT_EQ(grown(before, after, "kz4_log_lines_dropped_total", {{"output", "console"}}), 0);
    core::flog::InitLoggerWithConfig(core::core_conf::LogConfig{});
}

int freePort() {
    asio::io_context ctx;
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

http::response<http::string_body> fetch(int port, http::verb method, const std::string& target) {
    asio::io_context ctx;
    tcp::socket sock(ctx);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return res;
}

TEST_F(Metrics, AdminListenerServesMetricsAndHealth) {
    const int port = freePort();
    const utils::Result<metrics::Admin> admin =
        metrics::StartAdmin("127.0.0.1:" + std::to_string(port), m);
    ASSERT_TRUE(admin.Ok()) << admin.Error();

    // The 503 of a stopping server is checked against the real one in tests/e2e.
    m.SetServing(true);
    auto health = fetch(port, http::verb::get, "/healthz");
    EXPECT_EQ(health.result_int(), 200);
    EXPECT_EQ(health.body(), "ok\n");

    auto scrape = fetch(port, http::verb::get, "/metrics?x=1");
    EXPECT_EQ(scrape.result_int(), 200);
    EXPECT_EQ(scrape[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(metrics::ParseScrape(scrape.body()).Get("kz4_stakes_total").has_value());

    EXPECT_EQ(fetch(port, http::verb::post, "/metrics").result_int(), 404);
    EXPECT_EQ(fetch(port, http::verb::get, "/").result_int(), 404);

    // A second listener on the same address, or an address without a port, cannot open.
    EXPECT_FALSE(metrics::StartAdmin("127.0.0.1:" + std::to_string(port), m).Ok());
    EXPECT_EQ(metrics::StartAdmin("127.0.0.1", m).Error(), "missing port in address");
}

// Letting go of the listener closes it and ends its thread: the port can be opened again, and a
// connection open at the stop is closed rather than left hanging.
TEST_F(Metrics, AdminListenerStopsWhenLetGo) {
    const int port = freePort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    utils::Result<metrics::Admin> admin = metrics::StartAdmin(listen, m);
    ASSERT_TRUE(admin.Ok()) << admin.Error();
    asio::io_context io;
    tcp::socket idle(io);
    idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    EXPECT_EQ(fetch(port, http::verb::get, "/metrics").result_int(), 200);
    admin.Value().reset();
    char byte = 0;
    boost::system::error_code ec;
    idle.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    const utils::Result<metrics::Admin> again = metrics::StartAdmin(listen, m);
    EXPECT_TRUE(again.Ok()) << again.Error();
}

}  // namespace
