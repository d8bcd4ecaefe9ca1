#pragma once
// The file system work of the store: identity stamps, whole-file reads, the side lock
// file and the atomic replacement of the file.
#include "platform/base/types.h"

#include <chrono>
#include <string>

namespace mvr::registry {

// What tells one version of the file from another. Writers move the modification time
// strictly forward, so two versions never share a stamp even when the file system
// reuses an inode within one clock tick.
struct FileStamp {
    bool exists = false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
    long long mtime_ns = 0;
    long long ctime_ns = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// ERROR_SUCCESS with a stamp of exists == false when the file is missing.
DWORD StatFile(const std::string& path, FileStamp& stamp);

// Reads the whole file; a missing file reads as empty with exists == false.
DWORD ReadWholeFile(const std::string& path, std::string& bytes, FileStamp& stamp);

// Creates the file's missing parent directories, mode 0700.
DWORD EnsureParentDirectory(const std::string& path);

// The file that path names once symbolic links are followed (a link that points nowhere
// yet included), so that every writer locks and replaces the same file.
std::string WriteTarget(const std::string& path);

// An exclusive flock on a side file, released when the object goes. The side file is
// given the owner, group and mode of the file it guards where this process may do so.
class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    DWORD Acquire(const std::string& lock_path, const std::string& guarded,
                  std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
};

// Writes bytes to a new file beside target and renames it over target (a path without
// links, from WriteTarget). The new version keeps the owner, group and mode of the one it
// replaces (a new file is mode 0600) and its modification time is later than
// previous.mtime_ns; its stamp is returned.
DWORD ReplaceFile(const std::string& target, const std::string& bytes, const FileStamp& previous,
                  FileStamp& written);

// 100 ns units since 1601 UTC, as a FILETIME carries them.
ULONGLONG FileTimeOf(const FileStamp& stamp);

} // namespace mvr::registry
