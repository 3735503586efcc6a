#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

// Reading a scrape back in tests: the samples of a Prometheus text exposition by name and labels.
namespace kz4::metrics {

using SampleLabels = std::map<std::string, std::string>;

struct Samples {
    std::map<std::pair<std::string, SampleLabels>, double> Values;

    // The sample's value, or nothing when the scrape has no such series.
    std::optional<double> Get(const std::string& name, const SampleLabels& labels = {}) const {
        auto it = Values.find({name, labels});
        if (it == Values.end()) {
            return std::nullopt;
        }
        return it->second;
    }
};

// Parses every sample line (name, optional {k="v",...}, value); comments and blank lines are
// skipped. A line that does not parse is left out.
inline Samples ParseScrape(const std::string& text) {
    Samples out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t i = line.find_first_of("{ ");
        if (i == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, i);
        SampleLabels labels;
        if (line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                const size_t eq = line.find("=\"", i);
                if (eq == std::string::npos) {
                    break;
                }
                const std::string key = line.substr(i, eq - i);
                std::string value;
                size_t j = eq + 2;
                for (; j < line.size() && line[j] != '"'; ++j) {
                    if (line[j] == '\\' && j + 1 < line.size()) {
                        ++j;
                        value += line[j] == 'n' ? '\n' : line[j];
                    } else {
                        value += line[j];
                    }
                }
                labels[key] = value;
                i = j + 1;
                if (i < line.size() && line[i] == ',') {
                    ++i;
                }
            }
            if (i >= line.size()) {
                continue;
            }
            ++i;  // the closing brace
        }
        const std::string rest = line.substr(i);
        char* end = nullptr;
        const double v = std::strtod(rest.c_str(), &end);
        if (end == rest.c_str()) {
            continue;
        }
        out.Values[{name, labels}] = v;
    }
    return out;
}

}  // namespace kz4::metrics
