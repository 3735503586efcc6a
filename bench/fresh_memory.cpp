// fresh_memory: how fast this machine hands a process memory it has not touched before. Maps
// MIB MiB of anonymous memory, asks for 2 MiB pages as the server's allocator does, writes one
// byte in every 4 KiB and prints the rate of that first touch, then of a second pass over the same
// pages, in GB/s:
//   first_touch_gbps=0.62 second_touch_gbps=160.1
//
//   g++ -O2 -o fresh_memory bench/fresh_memory.cpp && ./fresh_memory 256
//
// Every guest log-in adds a record, so the server's log-in rate depends on the first figure; a
// fixed reply needs no new memory at all. On a virtual machine whose kernel hands freed memory
// back to its host, the first touch can be slower than the second by two orders of magnitude.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>

namespace {

constexpr size_t pageBytes = 4096;

// Seconds taken to write one byte of every 4 KiB page of [p, p + bytes).
double touch(volatile char* p, size_t bytes, char value) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < bytes; i += pageBytes) {
        p[i] = value;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 256;
    if (mib < 1 || mib > 65536) {
        std::fprintf(stderr, "usage: fresh_memory [MIB 1..65536]\n");
        return 2;
    }
    const size_t bytes = static_cast<size_t>(mib) << 20U;
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    // Without 2 MiB pages the first touch is slower still; the figure should match the server's.
    madvise(map, bytes, MADV_HUGEPAGE);
    auto* p = static_cast<volatile char*>(map);
    const double first = touch(p, bytes, 1);
    const double second = touch(p, bytes, 2);
    std::printf("first_touch_gbps=%.2f second_touch_gbps=%.1f\n",
                static_cast<double>(bytes) / first / 1e9,
                static_cast<double>(bytes) / second / 1e9);
    munmap(map, bytes);
    return 0;
}
