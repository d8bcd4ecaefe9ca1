#pragma once
// The codec's reports: errors through the config-and-log component, with the scheduler's
// name. Without a config-and-log component nothing is reported; a report that cannot be
// made is dropped rather than turned into a second failure.
#include "interfaces/config_and_report.h"

#include <string>
#include <string_view>

namespace mvr::xc {

inline constexpr std::u16string_view kModule = u"CTCI3_Protocol";

class Reporter {
public:
    Reporter() = default;
    Reporter(ComPtr<IConfigAndReport> config, std::u16string scheduler)
        : config_(std::move(config)), scheduler_(std::move(scheduler)) {}

    // Returns `hr`, so that a failure is reported and returned in one step.
    HRESULT Error(HRESULT hr, std::u16string_view function, std::u16string_view text,
                  std::u16string_view module = kModule) const;

    IConfigAndReport* Config() const { return config_.Get(); }
    const std::u16string& Scheduler() const { return scheduler_; }

private:
    ComPtr<IConfigAndReport> config_;
    std::u16string scheduler_;
};

} // namespace mvr::xc
