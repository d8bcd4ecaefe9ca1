#include "platform/registry/store.h"

#include "platform/base/hresult.h"
#include "platform/registry/immortal.h"
#include "platform/registry/regfile.h"
#include "platform/registry/registry.h"

#include <cstdio>
#include <mutex>

namespace mvr::registry {
namespace {

constexpr std::chrono::milliseconds kLockTimeout{10000};
constexpr std::size_t kErrorsShown = 20;

void Complain(const std::string& path, const std::vector<std::string>& errors) {
    for (std::size_t i = 0; i < errors.size() && i < kErrorsShown; ++i)
        std::fprintf(stderr, "registry %s: %s\n", path.c_str(), errors[i].c_str());
    if (!errors.empty())
        std::fprintf(stderr, "registry %s: the file is left as it is and writes are refused\n",
                     path.c_str());
}

} // namespace

Store& Store::Instance() {
    static Immortal<Store> instance;
    return *instance;
}

Store::Loaded Store::Load(const std::string& path) {
    Loaded loaded;
    loaded.path = path;
    loaded.error = ReadWholeFile(path, loaded.bytes, loaded.stamp);
    if (loaded.error == ERROR_SUCCESS)
        loaded.file = RegFile::Parse(loaded.bytes);
    loaded.bytes.clear();
    return loaded;
}

RegFile Store::Install(Loaded&& loaded) {
    if (loaded.file.Errors() != file_.Errors() || loaded.path != path_)
        Complain(loaded.path, loaded.file.Errors());
    loaded_ = true;
    path_ = std::move(loaded.path);
    stamp_ = loaded.stamp;
    read_error_ = loaded.error;
    std::swap(file_, loaded.file);
    return std::move(loaded.file);
}

void Store::LoadLocked(const std::string& path) {
    RegFile old = Install(Load(path));
}

void Store::Refresh() {
    std::string path = FilePath();
    FileStamp stamp;
    DWORD error = StatFile(path, stamp);
    {
        std::shared_lock lock(mutex_);
        if (loaded_ && path == path_ && stamp == stamp_ && error == read_error_)
            return;
    }
    // Read and parsed without the lock, so that other threads go on reading meanwhile.
    Loaded loaded = Load(path);
    RegFile old; // freed after the lock is let go
    std::unique_lock lock(mutex_);
    // A write by another thread may have put a newer version in place meanwhile.
    FileStamp now;
    StatFile(path, now);
    bool newer_in_place = loaded_ && path == path_ && now == stamp_ && now != loaded.stamp;
    if (!newer_in_place)
        old = Install(std::move(loaded));
    lock.unlock();
}

DWORD Store::Read(const Reader& reader) {
    Refresh();
    std::shared_lock lock(mutex_);
    if (read_error_ != ERROR_SUCCESS)
        return read_error_;
    return reader(file_.Contents());
}

DWORD Store::Write(const Writer& writer) {
    std::string path = FilePath();
    // Writers that name the file through a link and those that name it directly must
    // take the same lock.
    std::string target = WriteTarget(path);
    if (DWORD error = EnsureParentDirectory(target))
        return error;
    // The file lock comes first, so that readers in this process go on while it is awaited.
    FileLock file_lock;
    if (DWORD error = file_lock.Acquire(target + ".lock", target, kLockTimeout))
        return error;
    {
        std::unique_lock lock(mutex_);
        FileStamp stamp;
        DWORD stat_error = StatFile(path, stamp);
        if (!loaded_ || path != path_ || stamp != stamp_ || stat_error != read_error_)
            LoadLocked(path);
    }
    // The file lock keeps other writers out, so the version in place stays the latest; a
    // shared lock lets this process's readers go on while the new version is made.
    std::shared_lock read_lock(mutex_);
    if (read_error_ != ERROR_SUCCESS)
        return read_error_;
    if (!file_.Errors().empty())
        return ERROR_REGISTRY_CORRUPT;
    bool changed = false;
    Tree next = file_.Contents().Clone();
    DWORD error = writer(next, changed);
    if (!changed || error != ERROR_SUCCESS)
        return error;
    Loaded written;
    written.path = path;
    std::string bytes;
    if (DWORD rewrite_error = file_.Rewrite(next, bytes, written.file))
        return rewrite_error;
    FileStamp previous = stamp_;
    read_lock.unlock();
    if (DWORD replace_error = ReplaceFile(target, bytes, previous, written.stamp))
        return replace_error;
    RegFile old; // freed after the lock is let go
    std::unique_lock lock(mutex_);
    old = Install(std::move(written));
    lock.unlock();
    return ERROR_SUCCESS;
}

std::vector<std::string> Store::Errors() {
    Refresh();
    std::shared_lock lock(mutex_);
    return file_.Errors();
}

ULONGLONG Store::LastWriteTime() {
    std::shared_lock lock(mutex_);
    return FileTimeOf(stamp_);
}

} // namespace mvr::registry
