#pragma once
// The host's text-file config-and-log component, created by class id and initialised for
// the host's registry key, as the host would hand it to the components.
#include "interfaces/classes.h"
#include "interfaces/config_and_report.h"
#include "platform/com/activation.h"
#include "tests/support/host_registry.h"

#include <gtest/gtest.h>

namespace mvr::test {

inline ComPtr<IConfigAndReport> OpenSpoolJournal() {
    ComPtr<IConfigAndReport> journal;
    EXPECT_EQ(CoCreateInstance(classes::kSpoolJournal.clsid, nullptr, CLSCTX_ALL,
                               IConfigAndReport::iid, journal.PutVoid()),
              S_OK);
    if (journal) {
        EXPECT_EQ(journal->Initialize(Bstr(HostRegistry::kRoot).Get(), Bstr(u"QSV_Service").Get()),
                  S_OK);
    }
    return journal;
}

} // namespace mvr::test
