// A large generated registry file (a class list of the size a Windows export has, one key
// with many values, one with many subkeys): loading it, enumerating subkeys by index and
// writing one value, each against a reference on the same bytes measured in the same run.
// The goal is a load well within a second, growing linearly with the file.
#include "bench/common/ratio_report.h"
#include "platform/registry/registry.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Sizes of the generated file; BM_Load and BM_EnumerateSubkeys check their counts against kValues
// and kSubkeys.
constexpr int kClasses = 20'000;
constexpr int kValues = 100'000;
constexpr int kSubkeys = 100'000;

std::string Generate() {
    std::string out = "Windows Registry Editor Version 5.00\n\n";
    char line[160];
    // Each class gives two keys; the longest line, near 140 characters at i = 19999, fits the
    // 160-byte buffer, which snprintf would otherwise cut short.
    for (int i = 0; i < kClasses; ++i) {
        // The multiplier is odd, so the unsigned product modulo 2^32 differs for each i and every
        // class key is distinct.
        std::snprintf(line, sizeof line,
                      "[HKEY_CLASSES_ROOT\\CLSID\\{%08X-0D6A-4E17-BE11-F93832B9D7FC}]\n"
                      "@=\"Class %d\"\n\n",
                      i * 2654435761u, i);
        out += line;
        std::snprintf(line, sizeof line,
                      "[HKEY_CLASSES_ROOT\\CLSID\\{%08X-0D6A-4E17-BE11-F93832B9D7FC}\\"
                      "InprocServer32]\n@=\"/usr/lib/mvr/libclass%d.so\"\n"
                      "\"ThreadingModel\"=\"Free\"\n\n",
                      i * 2654435761u, i);
        out += line;
    }
    out += "[HKEY_LOCAL_MACHINE\\Software\\Zarix\\Values]\n";
    for (int i = 0; i < kValues; ++i) {
        // 7919 shares no factor with 100000, so (i * 7919) % kValues takes every value from 0 to
        // 99999 once, in scattered order: i = 1 names Value7919; the exact value count in BM_Load
        // depends on this.
        std::snprintf(line, sizeof line, "\"Value%d\"=dword:%08x\n", (i * 7919) % kValues, i);
        out += line;
    }
    out += "\n";
    for (int i = 0; i < kSubkeys; ++i) {
        std::snprintf(line, sizeof line,
                      "[HKEY_LOCAL_MACHINE\\Software\\Zarix\\Keys\\Key%d]\n\"n\"=dword:%08x\n\n",
                      (i * 7919) % kSubkeys, i);
        out += line;
    }
    return out;
}

class Files {
public:
    Files() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "registry-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        dir_ = pattern;
        bytes_ = Generate();
        // Two identical copies, so that alternating between them changes the registry's file name
        // on each iteration.
        for (const char* name : {"a.reg", "b.reg"}) {
            std::ofstream out(dir_ / name, std::ios::binary);
            out << bytes_;
        }
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Odd i gives b.reg and even i a.reg: turn 1 is b.reg, turn 2 a.reg.
    std::string Path(int i) const { return (dir_ / (i % 2 ? "b.reg" : "a.reg")).string(); }
    const std::string& Bytes() const { return bytes_; }

private:
    std::filesystem::path dir_;
    std::string bytes_;
};

const Files& TheFiles() {
    static Files files;
    return files;
}

// Sized from the file's length; a failed open or short read leaves the string cut to the bytes
// actually read.
std::string ReadAll(const std::string& path) {
    std::string bytes(std::filesystem::file_size(path), '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (fd >= 0)
        ::close(fd);
    bytes.resize(done);
    return bytes;
}

// Reference: read the file and split it into lines.
void BM_ReadAndSplitLines(benchmark::State& state) {
    const Files& files = TheFiles();
    int turn = 0;
    for (auto _ : state) {
        // Alternates files as BM_Load does, so both read the two copies equally.
        std::string bytes = ReadAll(files.Path(++turn));
        std::vector<std::string_view> lines;
        std::string_view rest = bytes;
        for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            lines.push_back(rest.substr(0, end));
            rest.remove_prefix(end + 1);
        }
        benchmark::DoNotOptimize(lines.data());
    }
    // Bytes processed is the generated file size per iteration, giving a throughput comparable
    // with BM_Load.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(files.Bytes().size()));
}
BENCHMARK(BM_ReadAndSplitLines)->Unit(benchmark::kMillisecond);

// The registry loads the file again whenever its name changes, as after another
// process's write.
void BM_Load(benchmark::State& state) {
    const Files& files = TheFiles();
    int turn = 0;
    for (auto _ : state) {
        ::setenv("MVR_REGISTRY", files.Path(++turn).c_str(), 1);
        // The count of values under Values must come out as kValues, showing the whole file was
        // parsed.
        DWORD values = 0;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zarix\\Values", 0, KEY_READ, &key) ||
            RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr) ||
            values != kValues)
            state.SkipWithError("the generated file did not load");
        RegCloseKey(key);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(files.Bytes().size()));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

// Reference: the same names copied out of a vector.
void BM_CopyNamesFromVector(benchmark::State& state) {
    // Names Key0 to Key99999, at most 8 characters, so each fits the 256-character buffer.
    std::vector<std::u16string> names;
    for (int i = 0; i < kSubkeys; ++i) {
        std::string name = "Key" + std::to_string(i);
        names.emplace_back(name.begin(), name.end());
    }
    for (auto _ : state) {
        char16_t name[256];
        for (const auto& n : names) {
            std::copy(n.begin(), n.end(), name);
            benchmark::DoNotOptimize(name);
        }
    }
}
BENCHMARK(BM_CopyNamesFromVector)->Unit(benchmark::kMillisecond);

// Uses a.reg throughout, so the registry loads once and only the enumeration is timed.
void BM_EnumerateSubkeys(benchmark::State& state) {
    ::setenv("MVR_REGISTRY", TheFiles().Path(0).c_str(), 1);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zarix\\Keys", 0, KEY_READ, &key)) {
        state.SkipWithError("the generated file did not load");
        return;
    }
    for (auto _ : state) {
        char16_t name[256];
        DWORD index = 0;
        for (;; ++index) {
            // RegEnumKeyExW writes back the name length, so the buffer size is restored before
            // every call.
            DWORD length = 256;
            if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr))
                break;
        }
        // Enumeration ends at the first failing index, which should be kSubkeys.
        if (index != kSubkeys)
            state.SkipWithError("enumeration stopped early");
    }
    RegCloseKey(key);
}
BENCHMARK(BM_EnumerateSubkeys)->Unit(benchmark::kMillisecond);

// Reference: read the file and replace it with the same bytes as the registry does (a
// new file beside it, synced, renamed over it).
void BM_ReadAndReplaceBytes(benchmark::State& state) {
    const Files& files = TheFiles();
    // The copy goes to a separate target, so the registry file read in each iteration stays
    // unchanged.
    std::string target = files.Path(0) + ".copy";
    std::string temp = target + ".new";
    for (auto _ : state) {
        std::string bytes = ReadAll(files.Path(0));
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0 &&
                  ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ok = ok && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        // The rename replaces the target in one step, so a reader sees either the old bytes or the
        // new.
        if (!ok || ::rename(temp.c_str(), target.c_str()) != 0)
            state.SkipWithError("cannot write the copy");
    }
    std::filesystem::remove(target);
}
BENCHMARK(BM_ReadAndReplaceBytes)->Unit(benchmark::kMillisecond);

// One value changed in the large file: the whole file is rewritten atomically.
void BM_WriteOneValue(benchmark::State& state) {
    ::setenv("MVR_REGISTRY", TheFiles().Path(0).c_str(), 1);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zarix\\Values", 0, KEY_ALL_ACCESS, &key)) {
        state.SkipWithError("the generated file did not load");
        return;
    }
    DWORD n = 0;
    for (auto _ : state) {
        // The value changes on every iteration, so each write differs from the stored one.
        ++n;
        if (RegSetValueExW(key, u"Value5", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n),
                           sizeof n))
            state.SkipWithError("the write failed");
    }
    RegCloseKey(key);
}
BENCHMARK(BM_WriteOneValue)->Unit(benchmark::kMillisecond);

// Each pair puts the registry operation first and its reference on the same bytes second.
constexpr mvr::bench::RatioPair kRatios[] = {
    {"BM_Load", "BM_ReadAndSplitLines"},
    {"BM_EnumerateSubkeys", "BM_CopyNamesFromVector"},
    {"BM_WriteOneValue", "BM_ReadAndReplaceBytes"},
};

} // namespace

int main(int argc, char** argv) {
    return mvr::bench::RunWithRatios(argc, argv, kRatios);
}
