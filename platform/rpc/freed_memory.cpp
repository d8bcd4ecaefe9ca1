#include "platform/rpc/freed_memory.h"

#include <malloc.h>

namespace mvr::rpc::detail {
namespace {

// glibc's own defaults, kept fixed: setting them stops it raising them as it goes.
constexpr int kTrimThreshold = 128 * 1024;
constexpr int kMapThreshold = 128 * 1024;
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
