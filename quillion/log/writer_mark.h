#pragma once
// Gives each writer of a trace log the id it puts into the lock word, and tells a waiting
// writer whether the one whose id is in the word is still alive, without the holder
// doing anything per line. Each writer keeps, for as long as it has the file open, an
// exclusive kernel lock (an open-file-description lock) on one byte past the end of the
// file at an offset given by its id. The kernel drops it when the process dies, and
// asking whether anybody else holds that byte is one system call made by the waiter
// only. Locks past the end of a file take no space: the file's layout is untouched.
//
// The id is the process id, with a number above its 22 bits when another live writer
// of the file already has that id (a second stream of the same process, or a process of
// another pid namespace): the marks keep ids unique among live writers.
//
// The mark sits on a description of its own. A forked child would share the parent's
// and so keep a dead parent looking alive: the child closes every inherited mark at the
// fork and sets its own (under its own id) before it next takes the lock word. The
// child also frees the stream's thread flag, which a thread of the parent may have held
// at the fork: that thread does not exist in the child.
#include <atomic>
#include <cstdint>
#include <string>

namespace quillion {

class WriterMark {
public:
    // `fileFd` is the trace log file (at `path`) opened for writing, `threadFlag` the
    // flag that serialises the threads of this process on it.
    WriterMark(int fileFd, std::string path, std::atomic_flag& threadFlag);
    ~WriterMark();
    WriterMark(const WriterMark&) = delete;
    WriterMark& operator=(const WriterMark&) = delete;

    // Sets the mark on a fresh description for process `pid`, and returns the id it was
    // set under. Where the file system offers no such locks, sets none and returns `pid`.
    std::uint32_t set(std::uint32_t pid);

    // Whether the writer that put `id` into the lock word has ended. Where no mark can be
    // asked about, the process table is asked instead (see ring_lock.h for its limits).
    bool holderEnded(std::uint32_t id) const;

private:
    friend struct MarkRegistry;

    int fileFd_;
    std::string path_;
    std::atomic_flag* threadFlag_;
    int fd_ = -1;
    bool marks_ = false;
    WriterMark* next_ = nullptr; // in the list of this process's marks, from birth
};

// Counts the forks this process has gone through since the first mark was made: a value
// that differs from one seen earlier means this is a child with a new process id.
unsigned ForkGeneration();

} // namespace quillion
