#include "src/KZ4/app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "conf/conf.h"
#include "lib/buildinfo/buildinfo.h"
#include "lib/game/logic/slot_registry.h"
#include "lib/game/store/store.h"
#include "lib/qel-server-core/core/flog/flog.h"
#include "lib/utils/utils.h"
#include "src/KZ4/analysis/exact.h"
#include "src/KZ4/config/axis.h"
#include "src/KZ4/dev/dev.h"
#include "src/KZ4/method/constants.h"
#include "src/KZ4/method/handle/spin_engine.h"
#include "src/KZ4/metrics/admin.h"
#include "src/KZ4/metrics/metrics.h"
#include "src/KZ4/route/router.h"
#include "src/KZ4/route/server.h"

namespace kz4 {

namespace {

int64_t unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Opens the admin listener for m, with the designed RTP of the loaded reel sets (each weighted as
// a spin draws it) beside the observed one. The listener, or the fault "listen tcp ADDRESS: why".
utils::Result<metrics::Admin> startAdmin(const std::string& listen,
                                         metrics::Metrics& m,
                                         const config::ReelSets& reels) {
    for (const config::ReelSet& set : reels.Sets) {
        const analysis::DesignedRtp designed = analysis::Designed(set.Configs());
        std::vector<double> perChoice;
        perChoice.reserve(designed.Choices.size());
        for (const analysis::ChoiceRtp& choice : designed.Choices) {
            perChoice.push_back(choice.Rtp);
        }
        m.SetExactRtp(set.Name(), designed.RandomChoice, perChoice);
    }
    utils::Result<metrics::Admin> admin = metrics::StartAdmin(listen, m);
    if (!admin) {
        return utils::Fail("listen tcp " + listen + ": " + admin.Error());
    }
    return admin;
}

// Memory the kernel says it can give without swapping (MemAvailable), in bytes; 0 if unknown.
size_t availableBytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    size_t kib = 0;
    std::string unit;
    while (meminfo >> name >> kib >> unit) {
        if (name == "MemAvailable:") {
            return kib * 1024;
        }
    }
    return 0;
}

// Makes room for `expected` players before serving: the registry's map sized for them, and their
// heap reserved and touched. Returns the fault's text, or "" (also when nothing is expected).
std::string reserveForPlayers(game::logic::Registry& players,
                              int64_t expected,
                              const StartHooks& hooks) {
    if (expected <= 0) {
        return {};
    }
    const size_t bytes = static_cast<size_t>(expected) * PlayerBytes;
    const size_t available = availableBytes();
    // A reservation the machine cannot hold is refused here, not found out by the kernel's
    // out-of-memory killer later; a quarter is left for everything else.
    if (available > 0 && bytes > available / 4 * 3) {
        return core::flog::Sprintf(
            "KZ4.Server.ExpectedPlayers %d needs about %d MiB, more than three quarters of the %d "
            "MiB this machine has available",
            expected, bytes >> 20, available >> 20);
    }
    const auto start = std::chrono::steady_clock::now();
    players.ReserveSlots(static_cast<size_t>(expected));
    std::string heap = "no heap reserved (the allocator offers no reservation)";
    if (hooks.ReserveHeap) {
        if (std::string err = hooks.ReserveHeap(bytes); !err.empty()) {
            return "KZ4.Server.ExpectedPlayers: " + err;
        }
        heap = core::flog::Sprintf("%d MiB of heap reserved and touched", bytes >> 20);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    core::flog::Log.Infof("room for %d players: registry sized, %s, in %d ms", expected, heap,
                          took.count());
    return {};
}

}  // namespace

int Run(const std::vector<std::string>& args, const StartHooks& hooks) {
    const int64_t st = unixSeconds();
    std::string listen;
    // The configuration file's values, read here once and handed to the parts that need them.
    conf::QELConfig cfg;
    std::optional<config::ReelSets> reels;
    try {
        // A help request or a bad command line ends the start with status 2 (the usage text on
        // standard output, or the parser's message on standard error), a configuration file that
        // cannot be read with status 1 and its "read config error" line.
        const utils::Result<conf::CommandLine> cmd = conf::ParseCommandLine(args);
        if (!cmd.Ok()) {
            std::cerr << cmd.Error() << std::flush;
            return 2;
        }
        if (cmd->Version) {
            std::cout << buildinfo::VersionText() << std::flush;
            return 0;
        }
        if (!cmd->Help.empty()) {
            std::cout << cmd->Help << std::flush;
            return 2;
        }
        utils::Result<conf::QELConfig> read = conf::LoadConfig(cmd->Path);
        if (!read.Ok()) {
            std::cerr << read.Error() << std::endl;
            return 1;
        }
        cfg = std::move(read).Value();
        const conf::GameSection& game = cfg.KZ4.Game;
        utils::Result<config::ReelSets> loaded = config::LoadReelSets(
            game.ReelSet.empty() ? "rtp_90.json" : game.ReelSet, game.ReelSets);
        if (!loaded) {
            throw std::runtime_error(loaded.Error());
        }
        reels.emplace(std::move(loaded).Value());
        listen = cfg.KZ4.Server.Listen;
        core::flog::InitLoggerWithConfig(cfg.Logger);
    } catch (...) {
        // Until the logger exists its fallback console is standard output; an operator who keeps
        // only standard error must still see why the start failed.
        std::cerr << "服务执行异常" << utils::FaultText(std::current_exception()) << std::endl;
        throw;
    }
    // The development controls mint play money and choose outcomes: they serve only the local
    // machine unless the configuration explicitly allows otherwise.
    if (cfg.KZ4.Dev.Enable && !cfg.KZ4.Dev.AllowRemote && !dev::LoopbackListen(listen)) {
        std::cerr << "development controls (KZ4.Dev.Enable) refuse to serve on " << listen
                  << ", which is not a loopback address; listen on 127.0.0.1 or set "
                     "KZ4.Dev.AllowRemote"
                  << std::endl;
        return 1;
    }
    // The spins' random sources: the default stream set and randPro.
    method::handle::GameRandom random;
    // The shared player store, when configured: a store that does not answer ends the start, since
    // serving players from memory instead would split them from the other servers.
    std::unique_ptr<game::store::RedisStore> store;
    const conf::StoreSection& storeConf = cfg.KZ4.Store;
    if (!storeConf.Redis.empty()) {
        game::store::Options options{.Address = storeConf.Redis};
        if (!storeConf.Prefix.empty()) {
            options.Prefix = storeConf.Prefix;
        }
        if (storeConf.TimeoutMs > 0) {
            options.Timeout = std::chrono::milliseconds(storeConf.TimeoutMs);
        }
        utils::Result<std::unique_ptr<game::store::RedisStore>> opened =
            game::store::RedisStore::Open(std::move(options));
        if (!opened) {
            std::cerr << "store " << opened.Error() << std::endl;
            return 1;
        }
        store = std::move(opened).Value();
    }
    // The players' records: in the store when there is one, else in this process's memory.
    game::logic::Registry players(
        game::logic::RegistryOptions{.Store = store.get(), .Clock = nullptr});
    players.SetSlotLimit(cfg.KZ4.Server.MaxPlayers);
    // Room for the expected players before the banner says the server is up.
    if (std::string err = reserveForPlayers(players, cfg.KZ4.Server.ExpectedPlayers, hooks);
        !err.empty()) {
        std::cerr << err << std::endl;
        return 1;
    }
    // The development controls, when on, live as long as the router whose routes use them.
    // The server's metrics, counted only when the admin listener that serves them is configured.
    std::unique_ptr<metrics::Metrics> counts;
    if (!cfg.KZ4.Admin.Listen.empty()) {
        counts = std::make_unique<metrics::Metrics>();
        counts->WatchPlayers(players);
        if (store) {
            counts->WatchStore(*store);
        }
    }
    std::unique_ptr<dev::Controls> devControls;
    if (cfg.KZ4.Dev.Enable) {
        devControls = std::make_unique<dev::Controls>(players, *reels, cfg.KZ4.Dev.Seed);
        devControls->Metrics = counts.get();
    }
    utils::Result<route::CorsPolicy> cors =
        route::CorsPolicyFrom(cfg.KZ4.Server.CorsOrigins, cfg.KZ4.Dev.Enable);
    if (!cors) {
        std::cerr << cors.Error() << std::endl;
        return 1;
    }
    route::Router routes = route::SetupRouter(route::Services{
        .Players = players,
        .Random = random,
        .Reels = *reels,
        .Controls = devControls.get(),
        .Metrics = counts.get(),
    });
    routes.Cors = std::move(cors).Value();
    routes.ServerName = cfg.KZ4.Server.Name;
    const route::Router& router = routes;
    metrics::Admin admin;
    if (counts) {
        utils::Result<metrics::Admin> opened = startAdmin(cfg.KZ4.Admin.Listen, *counts, *reels);
        if (!opened) {
            std::cerr << opened.Error() << std::endl;
            return 1;
        }
        admin = std::move(opened).Value();
    }
    if (store) {
        core::flog::Log.Infof("players are kept in the store at %s, under keys like %s",
                              store->Address(), store->Key(method::GameType, "100001"));
    }
    core::flog::Log.Infof("服务器(%s)启动: %s------------------", cfg.KZ4.Server.Name, listen);
    core::flog::Log.Debugf("\n服务启动时间: %d秒---------", unixSeconds() - st);
    for (const config::ReelSet& set : reels->Sets) {
        core::flog::Log.Infof("reel set %s sha256 %s%s", set.Name(), set.Sha256(),
                              &set == &reels->Default() ? " (played)" : " (loaded for testers)");
    }
    if (cfg.KZ4.Dev.Enable) {
        core::flog::Log.Warnf(
            "development controls are on: /kz4/dev/ forces outcomes, sets balances and injects "
            "faults (seed %d)",
            cfg.KZ4.Dev.Seed);
    }
    // A Kafka output makes each log line wait for the broker: then requests are handled on a
    // pool, so a slow broker holds up only the requests that log.
    route::ServeOptions opts =
        route::OptionsFromConfig(cfg.KZ4.Server, cfg.Logger.LogKafkaConfig.Enable);
    // A store command may wait for its time-out: with a store, requests are handled on a pool
    // of threads, each with its own connection, so a slow store never holds an I/O thread.
    if (store) {
        opts.HandlerThreads = std::max<int64_t>(
            opts.HandlerThreads, storeConf.Connections > 0 ? storeConf.Connections : 16);
    }
    const bool stopped = route::Serve(router, opts, [&counts] {
        if (counts) {
            counts->SetServing(true);
        }
    });
    if (!stopped) {
        // The listener could not be opened (Serve has said why on standard error): a refused
        // start is a failure, so a service manager or script can tell.
        return 1;
    }
    // Stopped by SIGTERM or SIGINT: the server has ended its requests, connections and threads.
    // The tasks that outlive it stop in order, then every log line is written whole and the
    // outputs are closed; main returns, and the process ends with nothing left running.
    admin.reset();
    players.StopExpiry();
    core::flog::Close();
    return 0;
}

void MainCatch(const std::exception_ptr& fault) {
    const std::string errMsg = "服务执行异常" + utils::FaultText(fault);
    core::flog::Log.Error(errMsg);
    throw std::runtime_error("服务异常 restart");
}

}  // namespace kz4
