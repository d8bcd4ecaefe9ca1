#pragma once
// What the scriptable test components share: their class ids, the script values they
// read from their configuration section at each call, and the record file in which they
// write what happened to them (MVR_HOST_TEST_RECORD), one line per event.
#include "interfaces/config_and_report.h"
#include "interfaces/message.h"
#include "platform/com/activation.h"

#include <optional>
#include <string>

namespace mvr::host::test {

inline constexpr ClassRegistration kTestListener{Guid("{3F0C6E2A-7B1D-4C55-9A61-2E8D4B7C1A01}"),
                                                 u"Host test listener", u"HostTest.Listener.1",
                                                 u"HostTest.Listener"};
inline constexpr ClassRegistration kTestTrader{Guid("{3F0C6E2A-7B1D-4C55-9A61-2E8D4B7C1A02}"),
                                               u"Host test trader", u"HostTest.Trader.1",
                                               u"HostTest.Trader"};

// A component's view of its section.
class Script {
public:
    Script() = default;
    Script(ComPtr<IConfigAndReport> config, std::u16string section)
        : config_(std::move(config)), section_(std::move(section)) {}

    DWORD Number(const char16_t* name, DWORD fallback) const;
    std::u16string Text(const char16_t* name) const;

private:
    ComPtr<IConfigAndReport> config_;
    std::u16string section_;
};

// Appends "<who> <event>" to the record file.
void Record(const std::u16string& who, const std::u16string& event);

// Field 58 of a message ("-" when absent).
std::u16string MessageLabel(ISMessage* message);

// Sleeps up to `ms`, or until ReleaseHangs is called.
void Hang(DWORD ms);
void ReleaseHangs();

} // namespace mvr::host::test
