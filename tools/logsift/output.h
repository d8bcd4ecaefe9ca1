#pragma once
// Where a job writes its lines: a file named on the command line or the standard output
// stream. Texts are 8-bit (Latin-1); wide output stores the same characters as UTF-8.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace logsift {

class Output {
public:
    // Opens (creating or emptying) the file, or takes the standard output stream when no
    // path is given. nullopt when the file cannot be opened; the caller reports it.
    static std::optional<Output> Open(const std::optional<std::string>& path, bool wide);

    void Write(std::string_view latin1);
    // Pushes what was written to the file; false when it could not be written (a full
    // disk, a closed pipe), which the job reports.
    bool Flush();

private:
    struct Closer {
        void operator()(std::FILE* file) const;
    };
    Output(std::FILE* file, bool owned, bool wide) : file_(file), owned_(owned), wide_(wide) {}

    std::unique_ptr<std::FILE, Closer> file_;
    bool owned_ = false;
    bool wide_ = false;
};

// True when both paths name one existing file (same device and inode), so that writing
// the output would destroy the input.
bool SameFile(const std::string& a, const std::string& b);

// Writes a diagnostic to the standard error stream.
void Diagnose(std::string_view text);

} // namespace logsift
