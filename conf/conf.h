#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "lib/qel-server-core/core/core_conf/core_conf.h"
#include "lib/utils/result.h"

namespace conf {

// Listen address and name of one game server, and the limits it serves under. A limit of 0
// takes the built-in default.
struct ServerSection {
    std::string Listen;  // host:port; an empty host means all interfaces
    std::string Name;
    int64_t HeaderTimeoutMs = 0;  // reading a request's header
    int64_t BodyTimeoutMs = 0;    // reading a request's body
    int64_t IdleTimeoutMs = 0;    // a keep-alive connection waiting for its next request
    int64_t MaxConnections = 0;   // open connections; above it the listener pauses
    int64_t MaxPlayers = 0;       // live player records; 0 means no limit
    int64_t LogPool = 0;          // threads for requests whose logging may wait on an output
    int64_t IoThreads = 0;        // threads serving connections; 0: one per two cores
    int64_t ExpectedPlayers = 0;  // live records to make room for at start; 0: none
    std::vector<std::string> CorsOrigins;  // origins whose pages may call; "*" with Dev only
};

// Development controls: forced outcomes, fixtures, history, faults and seeded sessions.
struct DevSection {
    bool Enable = false;
    bool AllowRemote = false;  // allow them on a listen address that is not loopback
    int64_t Seed = 0;          // 0: streams seeded from the clock
};

// The game's reel sets, files in config/kz4/.
struct GameSection {
    std::string ReelSet = "rtp_90.json";  // the set players spin on; empty means rtp_90.json
    std::vector<std::string> ReelSets;    // more sets loaded at start, for testers to choose
};

// Where player records live: empty Redis means this process's memory; else a Redis (or Valkey)
// server that several game servers share, at host:port or unix:PATH.
struct StoreSection {
    std::string Redis;
    std::string Prefix;       // of every key; empty means kz4
    int64_t TimeoutMs = 0;    // connecting and each command; 0 means 200
    int64_t Connections = 0;  // threads handling requests, each with its connection; 0 means 16
};

// The operator's listener for metrics and health; an empty address means off.
struct AdminSection {
    std::string Listen;
};

struct ServerConfig {
    ServerSection Server;
    DevSection Dev;
    AdminSection Admin;
    GameSection Game;
    StoreSection Store;
};

// The whole configuration file.
struct QELConfig {
    std::string Sname;
    core::core_conf::LogConfig Logger;
    ServerConfig TOVU;  // a second game server's section: read, not used
    ServerConfig KZ4;
};

// Decodes a parsed YAML document into the record: keys match field names without regard to case,
// unknown keys are ignored, missing keys leave fields empty, values convert weakly (numbers from
// text, text from numbers and booleans, booleans from numbers and the usual words, lists from
// comma-separated text). Throws std::runtime_error naming the key when a value cannot convert.
void Decode(const YAML::Node& root, QELConfig& target);

// What the command line asks for: the configuration file to read, or only the usage text.
struct CommandLine {
    std::string Path;      // the file, resolved and normalised; empty when Help or Version is set
    std::string Help;      // the usage text, when the command line asked for help
    bool Version = false;  // --version anywhere: print what the binary was built from, then end
};

// Resolves the configuration file path: the working directory `rootDir`, "../../conf" and the
// `cmdName` option's value (default cfgName), joined and normalised. `args` are the command-line
// arguments after the program name. A bad command line fails with the parser's message followed
// by the usage text; start-up prints it on standard error and ends with status 2, as it does
// after printing Help on standard output.
utils::Result<CommandLine> ResolveConfigPath(const std::string& rootDir,
                                             const std::string& cfgName,
                                             const std::string& cmdName,
                                             const std::vector<std::string>& args);

// The server's command line resolved from the working directory: the file is the first argument
// when there is one, else server.yml, unless --config names another.
utils::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// Reads and decodes the configuration file at path. A file that cannot be read or is not YAML
// fails with the whole "read config error" line (time stamp first, no line feed); start-up prints
// it on standard error and ends with status 1. A value that cannot convert throws, as in Decode.
utils::Result<QELConfig> LoadConfig(const std::string& path);

// Joins the components beneath one another and normalises the result lexically.
std::string JoinPath(const std::vector<std::string>& parts);

}  // namespace conf
