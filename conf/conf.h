#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "lib/qel-server-core/core/core_conf/core_conf.h"

namespace conf {

// Listen address and name of one game server.
struct ServerSection {
    std::string Listen;  // host:port; an empty host means all interfaces
    std::string Name;
};

struct ServerConfig {
    ServerSection Server;
};

// The whole configuration file.
struct QELConfig {
    std::string Sname;
    core::core_conf::LogConfig Logger;
    ServerConfig TOVU;  // a second game server's section: read, not used
    ServerConfig KZ4;
};

// The process's configuration, filled once by InitConfig and only read afterwards.
extern QELConfig Config;

// Decodes a parsed YAML document into the record: keys match field names without regard to case,
// unknown keys are ignored, missing keys leave fields empty, values convert weakly (numbers from
// text, text from numbers and booleans, booleans from numbers and the usual words, lists from
// comma-separated text). Throws std::runtime_error naming the key when a value cannot convert.
void Decode(const YAML::Node& root, QELConfig& target);

// Resolves the configuration file path: the working directory `rootDir`, "../../conf" and the
// `cmdName` option's value (default cfgName), joined and normalised. `args` are the command-line
// arguments after the program name. A bad command line or a help request prints the parser's
// message and ends the process with status 2.
std::string ResolveConfigPath(const std::string& rootDir,
                              const std::string& cfgName,
                              const std::string& cmdName,
                              const std::vector<std::string>& args);

// Reads and decodes the file chosen from the working directory, cfgName and the command line.
// An unreadable or invalid file writes one "read config error" line to standard error and ends
// the process with status 1.
void LoadConfig(const std::string& cfgName,
                const std::string& cmdName,
                QELConfig& target,
                const std::vector<std::string>& args);

// Empties Config and loads it: the file is the first argument when there is one, else server.yml.
void InitConfig(const std::vector<std::string>& args);

// Joins the components beneath one another and normalises the result lexically.
std::string JoinPath(const std::vector<std::string>& parts);

}  // namespace conf
