#pragma once
// The logger interface: five printf-style levels (Windows wide printf rules, see
// platform/text/format.h) and a minimum level below which lines are dropped.
#include "platform/text/format.h"
#include "quillion/log/severity.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace quillion {

template <class Char> class Logger;

template <> class Logger<char16_t> {
public:
    using FormatArg = mvr::text::FormatArg;
    template <class... Args> using Format = mvr::text::WFormatString<Args...>;

    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    virtual ~Logger() = default;

    template <class... Args> void debug(Format<Args...> fmt, const Args&... args) {
        emit(Severity::Debug, fmt.get(), args...);
    }
    template <class... Args> void trace(Format<Args...> fmt, const Args&... args) {
        emit(Severity::Trace, fmt.get(), args...);
    }
    template <class... Args> void warning(Format<Args...> fmt, const Args&... args) {
        emit(Severity::Warning, fmt.get(), args...);
    }
    template <class... Args> void error(Format<Args...> fmt, const Args&... args) {
        emit(Severity::Error, fmt.get(), args...);
    }
    template <class... Args> void fatal(Format<Args...> fmt, const Args&... args) {
        emit(Severity::Fatal, fmt.get(), args...);
    }

    // Any value is kept as given: 0 lets every level through, 6 or more none.
    void SetSeverityLevel(std::uint32_t level) { minimum_.store(level, std::memory_order_relaxed); }
    std::uint32_t SeverityLevel() const { return minimum_.load(std::memory_order_relaxed); }

    // Writes one line at `level` (the five operations above come here).
    virtual void Log(Severity level, std::u16string_view fmt, std::span<const FormatArg> args) = 0;

protected:
    bool Enabled(Severity level) const {
        return static_cast<std::uint32_t>(level) >= minimum_.load(std::memory_order_relaxed);
    }

private:
    template <class... Args>
    void emit(Severity level, std::u16string_view fmt, const Args&... args) {
        if (!Enabled(level))
            return;
        const FormatArg list[] = {mvr::text::detail::MakeArg(args)..., FormatArg{}};
        Log(level, fmt, std::span<const FormatArg>(list, sizeof...(Args)));
    }

    std::atomic<std::uint32_t> minimum_{1};
};

using WideLogger = Logger<char16_t>;

// Discards every line.
class NullLogger final : public WideLogger {
public:
    void Log(Severity, std::u16string_view, std::span<const FormatArg>) override {}
};

} // namespace quillion
