#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "lib/utils/utils.h"
#include "src/KZ4/app.h"

int main(int argc, char** argv) {
    // Malformed request bodies are reported by the routes themselves; the protobuf library's own
    // complaints about them would only repeat that on standard error.
    google::protobuf::SetLogHandler(nullptr);
    const std::vector<std::string> args(argv + 1, argv + argc);
    int status = 0;
    utils::TryCatch([&] { status = kz4::Run(args); }, kz4::MainCatch);
    return status;
}
