#pragma once
// The process-wide copy of the registry file. Readers take it as it is when the file has
// not changed since it was read (one stat per call); writers lock the file against the
// other processes, start from its latest version and replace it atomically.
#include "platform/registry/file_io.h"
#include "platform/registry/regfile.h"

#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace mvr::registry {

class Store {
public:
    using Reader = std::function<DWORD(const Tree&)>;
    // Sets changed when it altered the tree; the file is written only then. The writer
    // works on a copy, so a failed write leaves what readers see untouched.
    using Writer = std::function<DWORD(Tree&, bool& changed)>;

    static Store& Instance();

    // The reader's result, or the error that kept the file from being read.
    DWORD Read(const Reader& reader);
    DWORD Write(const Writer& writer);

    std::vector<std::string> Errors();
    ULONGLONG LastWriteTime();

private:
    struct Loaded {
        std::string path;
        std::string bytes;
        FileStamp stamp;
        DWORD error = 0;
        RegFile file;
    };
    static Loaded Load(const std::string& path);
    // Puts a version read from the file in place; returns the one it replaces.
    RegFile Install(Loaded&& loaded);
    void Refresh();
    void LoadLocked(const std::string& path);

    std::shared_mutex mutex_;
    bool loaded_ = false;
    std::string path_;
    FileStamp stamp_;
    DWORD read_error_ = 0;
    RegFile file_;
};

} // namespace mvr::registry
