#pragma once
// A logger that formats one line per call and hands it whole to its stream.
#include "quillion/log/cached_file_stream.h"
#include "quillion/log/line_format.h"
#include "quillion/log/logger.h"
#include "quillion/log/memory_map_file_stream.h"
#include "quillion/log/simple_debug_stream.h"

#include <climits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace quillion {

namespace detail {

template <class Stream> std::unique_ptr<Stream> MakeStream() {
    try {
        return std::make_unique<Stream>();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("LOGGER: Unable to create the logger instance");
    }
}

// How each stream is opened for a logger and let go of when the logger ends.
inline void OpenStream(CachedFileStream& stream, const std::string& path) {
    stream.open(path);
}
inline void OpenStream(MemoryMapFileStream& stream, const std::string& path) {
    stream.open(path, true);
}
inline void ReleaseStream(SimpleDebugStream&) {}
inline void ReleaseStream(CachedFileStream& stream) {
    stream.stop();
}
inline void ReleaseStream(MemoryMapFileStream& stream) {
    stream.close();
}

// Lines are built in a buffer of the thread's own, so a line costs no allocation once
// the thread has written one of its size.
inline std::u16string& LineBuffer() {
    thread_local std::u16string line = [] {
        std::u16string s;
        s.reserve(512);
        return s;
    }();
    return line;
}

} // namespace detail

template <class Stream> class TraceLogger final : public WideLogger {
public:
    // The debugger-output logger.
    TraceLogger() requires std::is_same_v<Stream, SimpleDebugStream>
        : stream_(detail::MakeStream<Stream>()) {}

    // The file loggers: the memory-mapped one opens its file with the day rule.
    explicit TraceLogger(const std::string& path) requires(
        !std::is_same_v<Stream, SimpleDebugStream>)
        : stream_(detail::MakeStream<Stream>()) {
        detail::OpenStream(*stream_, path);
    }

    ~TraceLogger() override { detail::ReleaseStream(*stream_); }

    void Log(Severity level, std::u16string_view fmt, std::span<const FormatArg> args) override {
        if (!Enabled(level))
            return;
        std::u16string& line = detail::LineBuffer();
        line.clear();
        AppendCurrentLineHeader(line, level);
        const std::size_t headerEnd = line.size();
        mvr::text::VFormatTo(line, fmt, args);
        // A text holding a NUL ends there, as it does for the C string it stands for.
        if (const auto nul = line.find(u'\0', headerEnd); nul != std::u16string::npos)
            line.resize(nul);
        if (line.size() == headerEnd)
            return;
        line.append(u"\r\n");
        stream_->write(line.c_str(), INT_MAX);
        if (line.capacity() > kKeptBuffer)
            line = std::u16string();
    }

    Stream& stream() { return *stream_; }

private:
    static constexpr std::size_t kKeptBuffer = 64 * 1024;
    std::unique_ptr<Stream> stream_;
};

using DebugLogger = TraceLogger<SimpleDebugStream>;
using CachedFileLogger = TraceLogger<CachedFileStream>;
using MemoryMapLogger = TraceLogger<MemoryMapFileStream>;

} // namespace quillion
