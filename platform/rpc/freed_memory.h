#pragma once
// What the server frees goes back to the system. A large answer is made on a worker thread,
// in that thread's arena of the allocator, and freed on the loop thread once written into
// its message. Left to itself, glibc keeps what is freed: at the top of each arena up to a
// threshold that it raises to twice the largest block it has mapped and unmapped (up to
// 64 MiB), and in the middle of an arena wherever a small block made later pins it. With
// many threads each arena keeps an answer's worth, and the server's memory grows far
// beyond what its bounds count.
#include <cstddef>

namespace mvr::rpc::detail {

// Once, as the server starts: the allocator gives back what is freed at the top of an arena
// beyond a fixed 128 KiB, and maps each block of 128 KiB or more on its own (unmapped when
// freed), whatever blocks it has seen.
void ReturnFreedMemoryPromptly();
// After an answer of `bytes` (its room) has been let go of: the pages it freed anywhere in
// the allocator's arenas go back to the system. Nothing for an answer of less than a MiB.
void ReturnFreedMemory(std::size_t bytes);

} // namespace mvr::rpc::detail
