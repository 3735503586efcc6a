#include <cstdlib>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#ifdef KZ4_MIMALLOC
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <mimalloc.h>
#include <sys/mman.h>
#endif

#include "lib/utils/utils.h"
#include "src/KZ4/app.h"

#ifdef KZ4_MIMALLOC
namespace {

// mimalloc takes memory handed to it in whole aligned segments.
constexpr size_t arenaAlign = size_t{64} << 20;

// The heap of the thread that serves took its segments from the kernel before the arena existed,
// and the room still free in them is fresh memory: the first records would fault it in page by
// page. Takes that room in blocks, writing each, until a block comes from the arena
// [base, base + size), then gives the blocks back: their pages stay with this thread, touched, and
// the first records reuse them.
void warmThisThread(const char* base, size_t size) {
    constexpr size_t block = 4096;
    // A bound, should mimalloc never turn to the arena.
    constexpr size_t most = size_t{512} << 20;
    // Written whole now: a list left partly untouched would itself be fresh room once freed.
    std::vector<void*> held(most / block, nullptr);
    size_t count = 0;
    while (count < held.size()) {
        auto* p = static_cast<char*>(mi_malloc(block));
        if (p == nullptr) {
            break;
        }
        if (p >= base && p < base + size) {
            mi_free(p);
            break;
        }
        std::memset(p, 0, block);
        held[count++] = p;
    }
    for (size_t i = 0; i < count; ++i) {
        mi_free(held[i]);
    }
}

// Maps `bytes` of memory, touches every page of it now, and hands it to mimalloc as an arena of
// its own: later allocations (the player records) are served from it without a page fault. The
// arena is marked pinned (large), so mimalloc never gives its pages back to the kernel.
std::string reserveHeap(size_t bytes) {
    const size_t size = (bytes + arenaAlign - 1) / arenaAlign * arenaAlign;
    void* mapped = ::mmap(nullptr, size + arenaAlign, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        return "mmap of the heap reservation failed: " + std::generic_category().message(errno);
    }
    // The first aligned address inside the mapping, reached from the mapping's own pointer.
    const auto raw = reinterpret_cast<uintptr_t>(mapped);
    char* base = static_cast<char*>(mapped) + ((arenaAlign - raw % arenaAlign) % arenaAlign);
    // In 2 MiB pages where the kernel allows them, like the rest of the heap.
    (void)::madvise(base, size, MADV_HUGEPAGE);
    for (size_t at = 0; at < size; at += 4096) {
        base[at] = 0;
    }
    // A thread's first segment may come from the arena too: by default mimalloc takes it from the
    // kernel, lazily, whatever arenas there are.
    mi_option_set(mi_option_eager_commit_delay, 0);
    // From here on the heap keeps the pages it has touched: segments made later never give them
    // back, and those made before give back only after the delay (about twelve days), so the room
    // warmed below and the room expired records leave are reused without a fault.
    mi_option_disable(mi_option_allow_decommit);
    mi_option_set(mi_option_decommit_delay, 1L << 30);
    if (!mi_manage_os_memory(base, size, /*is_committed=*/true, /*is_large=*/true,
                             /*is_zero=*/true, /*numa_node=*/-1)) {
        return "mimalloc refused the heap reservation";
    }
    // Start-up runs on the thread that goes on to serve.
    warmThisThread(base, size);
    return {};
}

}  // namespace
#endif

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
    kz4::StartHooks hooks;
#ifdef KZ4_MIMALLOC
    hooks.ReserveHeap = reserveHeap;
#endif
    int status = 0;
    utils::TryCatch([&] { status = kz4::Run(args, hooks); }, kz4::MainCatch);
    return status;
}
