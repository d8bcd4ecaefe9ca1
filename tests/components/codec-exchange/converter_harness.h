#pragma once
// Runs one converter the way the layout engine does, over a real message, and sets the
// process's clock and switches for the converters that read them.
#include "codec_fixture.h"
#include "components/codec-exchange/codec_flags.h"
#include "components/codec-exchange/converters.h"
#include "platform/time/clock.h"
#include "platform/time/filetime.h"

#include <chrono>
#include <optional>

namespace mvr::xc::testing {

struct Converted {
    HRESULT hr;
    std::string text; // the record's own text (parse) or what was written (format)
    int width;
};

inline Converted ParseWith(const ConverterChain& chain, std::string_view input, int width,
                           const MessageFields& message, std::u16string_view name = u"Field") {
    const std::u16string text = U(input);
    std::u16string scratch;
    ParseCall call{ZarixNotUsedTagId, name, text, scratch, width, message};
    const HRESULT hr = chain.Parse(call);
    return {hr, A(call.Value()), width};
}

inline Converted FormatWith(const ConverterChain& chain, std::optional<std::string_view> value,
                            int width, const MessageFields& message,
                            std::u16string_view name = u"Field") {
    std::u16string input;
    if (value)
        input = U(*value);
    TextWriter out;
    FormatCall call{ZarixNotUsedTagId,
                    name,
                    value ? std::optional<std::u16string_view>(input) : std::nullopt,
                    out,
                    width,
                    message};
    const HRESULT hr = chain.Format(call);
    return {hr, A(out.Text()), width};
}

// The wall clock fixed at a UTC day and hour for one test.
inline void SetUtcNow(std::chrono::year_month_day day, int hour = 12) {
    using namespace std::chrono;
    const auto instant = sys_days(day) + hours(hour);
    const auto ticks = duration_cast<nanoseconds>(instant.time_since_epoch()).count() / 100;
    time::Clock::SetFixed(time::kUnixEpochFileTime + static_cast<std::uint64_t>(ticks));
}

// A message fixture whose clock and switches go back to normal after each test.
class ConverterFixture : public MessageFixture {
protected:
    void TearDown() override {
        time::Clock::Reset();
        ProcessFlags().volume_as_int = false;
        ProcessFlags().summer_time = false;
        MessageFixture::TearDown();
    }
};

} // namespace mvr::xc::testing
