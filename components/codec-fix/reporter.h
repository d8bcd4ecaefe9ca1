#pragma once
// The codec's reports: every one an error, with the scheduler's name and the module
// "FIX_Protocol". Report results are not looked at; without a config-and-log
// component nothing is reported.
#include "interfaces/config_and_report.h"

#include <string>
#include <string_view>

namespace mvr::fix {

// A report that quotes a value is cut to this many characters.
inline constexpr std::size_t kMaxQuotingDescription = 255;

class Reporter {
public:
    Reporter() = default;
    Reporter(ComPtr<IConfigAndReport> config, std::u16string scheduler)
        : config_(std::move(config)), scheduler_(std::move(scheduler)) {}

    void Error(HRESULT hr, std::u16string_view method, std::u16string_view description) const;
    // The same, cut to kMaxQuotingDescription characters.
    void Quoting(HRESULT hr, std::u16string_view method, std::u16string_view description) const;
    // A received text as the description, with its secret values masked; a text too
    // long to be accepted is quoted up to the longest accepted length.
    void ReceivedText(HRESULT hr, std::u16string_view method, std::u16string_view text) const;

    IConfigAndReport* Config() const { return config_.Get(); }
    const std::u16string& Scheduler() const { return scheduler_; }

private:
    ComPtr<IConfigAndReport> config_;
    std::u16string scheduler_;
};

} // namespace mvr::fix
