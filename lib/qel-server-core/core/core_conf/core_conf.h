#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace core::core_conf {

// The rotating log file output.
struct LogFileOptions {
    bool Enable = false;
    std::string Filename;
    int64_t MaxSize = 0;     // MiB per file; 0 means 100
    int64_t MaxAge = 0;      // days; 0 means no age limit
    int64_t MaxBackups = 0;  // rotated files kept; 0 means no count limit
    bool LocalTime = false;  // rotated names in local time, else UTC
    bool Compress = false;   // gzip rotated files
    std::string Level;
};

// The Kafka output.
struct LogKafkaOptions {
    bool Enable = false;
    std::string Topic;
    int32_t Partition = 0;
    std::vector<std::string> Addrs;  // host:port of each broker
    std::string Level;
};

// The logging section of the configuration, handed whole to the logger.
struct LogConfig {
    LogFileOptions LogFileConfig;
    LogKafkaOptions LogKafkaConfig;
    std::string Stdout;
    std::string Level;
    // Entries written per second for each message (template, call site and level); the rest of
    // that second are counted and reported in one line when it ends. 0 means 100.
    int64_t BurstPerSecond = 100;
};

}  // namespace core::core_conf
