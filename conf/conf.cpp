#include "conf/conf.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <unistd.h>

namespace conf {

namespace {

std::string localStamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

// The one line start-up prints for a file it cannot read, without its line feed.
utils::Fault readConfigError(const std::string& reason) {
    return utils::Fail(localStamp() + " read config error" + reason);
}

std::string workingDirectory() {
    char buf[4096];
    const char* cwd = getcwd(buf, sizeof(buf));
    return cwd ? std::string(cwd) : std::string();
}

}  // namespace

std::string JoinPath(const std::vector<std::string>& parts) {
    bool absolute = false;
    std::vector<std::string> stack;
    bool first = true;
    for (const auto& part : parts) {
        if (part.empty()) {
            continue;
        }
        if (first && part.front() == '/') {
            absolute = true;
        }
        first = false;
        std::stringstream ss(part);
        std::string comp;
        while (std::getline(ss, comp, '/')) {
            if (comp.empty() || comp == ".") {
                continue;
            }
            if (comp == "..") {
                if (!stack.empty() && stack.back() != "..") {
                    stack.pop_back();
                } else if (!absolute) {
                    stack.push_back(comp);
                }
                continue;
            }
            stack.push_back(comp);
        }
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < stack.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += stack[i];
    }
    if (out.empty()) {
        return ".";
    }
    return out;
}

utils::Result<CommandLine> ResolveConfigPath(const std::string& rootDir,
                                             const std::string& cfgName,
                                             const std::string& cmdName,
                                             const std::vector<std::string>& args) {
    std::string cfgDefPath = JoinPath({rootDir, "../../conf", cfgName});

    // Only the first argument that ends with the option's name and the one after it reach the
    // parser; with none, the whole list does. Kept on purpose: a file name given first stays a
    // plain argument, and the option may follow it.
    std::vector<std::string> parsed;
    auto hit = std::find_if(args.begin(), args.end(), [&](const std::string& a) {
        return a.size() >= cmdName.size() &&
               a.compare(a.size() - cmdName.size(), cmdName.size(), cmdName) == 0;
    });
    if (hit == args.end()) {
        parsed = args;
    } else if (hit + 1 != args.end()) {
        parsed = {*hit, *(hit + 1)};
    }
    // When the option's word is the last argument there is no value to give it: it counts as
    // absent and the default file is read.

    if (std::find(args.begin(), args.end(), "--version") != args.end()) {
        return CommandLine{.Path = {}, .Help = {}, .Version = true};
    }

    CLI::App app{"KZ4 game server"};
    std::string value = cfgDefPath;
    std::vector<std::string> rest;
    app.add_option("--" + cmdName, value, "config file")->default_val(cfgDefPath);
    // Handled above; declared so that the usage text lists it.
    bool version = false;
    app.add_flag("--version", version,
                 "print the version, the commit and the schema digest, then exit");
    app.add_option("args", rest, "ignored");
    // The parser calls "--config=" a missing value; handed over as the option and an empty
    // argument, it names the configuration directory itself and is refused when read.
    const std::string emptyAssign = "--" + cmdName + "=";
    std::vector<std::string> reversed;
    for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
        if (*it == emptyAssign) {
            reversed.emplace_back();
            reversed.push_back("--" + cmdName);
            continue;
        }
        reversed.push_back(*it);
    }
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp& e) {
        std::ostringstream help;
        app.exit(e, help);
        return CommandLine{.Path = {}, .Help = std::move(help).str()};
    } catch (const CLI::ParseError& e) {
        // The parser's message, then the usage text, so the right form is at hand.
        std::ostringstream out;
        std::ostringstream err;
        app.exit(e, out, err);
        return utils::Fail(std::move(err).str() + app.help());
    }
    if (value != cfgDefPath) {
        return CommandLine{.Path = JoinPath({rootDir, "../../conf", value}), .Help = {}};
    }
    return CommandLine{.Path = cfgDefPath, .Help = {}};
}

utils::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
    const std::string cfgName = args.empty() ? std::string("server.yml") : args.front();
    return ResolveConfigPath(workingDirectory(), cfgName, "config", args);
}

utils::Result<QELConfig> LoadConfig(const std::string& path) {
    // A stream opens a directory without complaint and reads nothing from it, which would start
    // the server on an empty configuration.
    std::error_code dirErr;
    if (std::filesystem::is_directory(path, dirErr)) {
        return readConfigError("read " + path + ": " + std::generic_category().message(EISDIR));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return readConfigError("open " + path + ": " + std::generic_category().message(errno));
    }
    std::stringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        return readConfigError("read " + path + ": " + std::generic_category().message(errno));
    }
    YAML::Node root;
    try {
        root = YAML::Load(buf.str());
    } catch (const YAML::Exception& e) {
        return readConfigError(std::string("While parsing config: ") + e.what());
    }
    QELConfig cfg;
    Decode(root, cfg);
    return cfg;
}

}  // namespace conf
