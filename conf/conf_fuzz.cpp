// Any text as the configuration file: parsing and decoding either succeed or throw the errors
// start-up reports; nothing else.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <yaml-cpp/yaml.h>

#include "conf/conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception&) {
        return 0;
    }
    conf::QELConfig cfg;
    try {
        conf::Decode(root, cfg);
    } catch (const std::runtime_error&) {
        // A value that cannot convert: start-up ends with the decoder's text.
    }
    return 0;
}
