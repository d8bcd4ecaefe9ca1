#pragma once
// A fresh directory for one test, removed with everything in it when its owner goes. It can
// point the registry and the event log into itself, so a test never touches another's files.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace mvr::test {

// Which process-wide files the directory takes over through the environment.
enum class TempEnv : unsigned { None = 0, Registry = 1, EventLog = 2, RegistryAndEventLog = 3 };

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "mvr", TempEnv env = TempEnv::None) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        path_ = pattern;
        if (Has(env, TempEnv::Registry))
            ::setenv("MVR_REGISTRY", Registry().c_str(), 1);
        if (Has(env, TempEnv::EventLog))
            ::setenv("MVR_EVENT_LOG", EventLog().c_str(), 1);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string File(std::string_view name) const { return (path_ / name).string(); }
    std::string Registry() const { return File("registry.reg"); }
    std::string EventLog() const { return File("events.log"); }

private:
    static bool Has(TempEnv env, TempEnv part) {
        return (static_cast<unsigned>(env) & static_cast<unsigned>(part)) != 0;
    }

    std::filesystem::path path_;
};

inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace mvr::test
