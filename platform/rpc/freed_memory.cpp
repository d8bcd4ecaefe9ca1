#include "platform/rpc/freed_memory.h"

#include <malloc.h>

namespace mvr::rpc::detail {
namespace {

// Set, they are kept: glibc no longer raises them as it goes.
constexpr int kTrimThreshold = 4 << 20;
constexpr int kMapThreshold = 32 << 20; // the most glibc would raise it to
// Below this, an answer's blocks are few and come back with the next ones made.
constexpr std::size_t kReturnFrom = std::size_t{1} << 20;

} // namespace

void ReturnFreedMemoryPromptly() {
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    mallopt(M_MMAP_THRESHOLD, kMapThreshold);
}

void ReturnFreedMemory(std::size_t bytes) {
    if (bytes >= kReturnFrom)
        malloc_trim(0);
}

} // namespace mvr::rpc::detail
