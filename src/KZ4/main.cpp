#include <cstdlib>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#ifdef KZ4_MIMALLOC
#include <mimalloc.h>
#endif

#include "lib/utils/utils.h"
#include "src/KZ4/app.h"

int main(int argc, char** argv) {
#ifdef KZ4_MIMALLOC
    // Every log-in adds a record, so a busy server's heap grows steadily: in 2 MiB pages it takes
    // a page fault per 2 MiB instead of per 4 KiB, which serves about a tenth more log-ins a
    // second and halves their slowest percentile. MIMALLOC_LARGE_OS_PAGES=0 turns it off.
    // No other thread runs yet, so reading the environment is safe.
    if (std::getenv("MIMALLOC_LARGE_OS_PAGES") == nullptr) {  // NOLINT(concurrency-mt-unsafe)
        mi_option_enable(mi_option_large_os_pages);
    }
#endif
    // Malformed request bodies are reported by the routes themselves; the protobuf library's own
    // complaints about them would only repeat that on standard error.
    google::protobuf::SetLogHandler(nullptr);
    const std::vector<std::string> args(argv + 1, argv + argc);
    int status = 0;
    utils::TryCatch([&] { status = kz4::Run(args); }, kz4::MainCatch);
    return status;
}
