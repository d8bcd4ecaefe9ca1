#pragma once
// The configuration half of IConfigAndReport, which both config-and-log components serve
// alike: reads below the root that Initialize sets. Each component adds its own
// Initialize, Terminate and Report.
#include "components/configlog/config_reader.h"
#include "interfaces/config_and_report.h"
#include "platform/com/errorinfo.h"

namespace mvr::configlog {

template <class Derived>
class ConfigAndReportBase : public ComObject<Derived, IConfigAndReport, ISupportErrorInfo> {
public:
    HRESULT GetConfigString(BSTR bsSection, BSTR bsField, BSTR* pbsValue) override {
        return config_.GetString(bsSection, bsField, pbsValue);
    }
    HRESULT GetConfigNumber(BSTR bsSection, BSTR bsField, ULONG* pdwValue) override {
        return config_.GetNumber(bsSection, bsField, pdwValue);
    }
    HRESULT GetConfigEnumKeys(BSTR bsSection, IUnknown** pIEnumKeys) override {
        return config_.EnumKeys(bsSection, pIEnumKeys);
    }
    HRESULT GetConfigEnumValues(BSTR bsSection, IUnknown** pIEnumValues) override {
        return config_.EnumValues(bsSection, pIEnumValues);
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return riid == IConfigAndReport::iid ? S_OK : S_FALSE;
    }

protected:
    explicit ConfigAndReportBase(ReadTexts texts) : config_(texts) {}

    ConfigReader config_;
};

} // namespace mvr::configlog
