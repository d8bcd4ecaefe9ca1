/*
 * Test double for IConfigAndReport. It answers GetConfigString and GetConfigNumber from two
 * separate tables keyed by (section, field), and a key that is absent from the table asked gives
 * HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). Tests fill the tables with SetString and SetNumber,
 * which take no lock, before the codec reads them. Report appends to a list under a mutex, and
 * Reports, Descriptions and ClearReports read or empty that list under the same mutex.
 */
#pragma once
// A config-and-log component for the codec's tests: answers GetConfigString and
// GetConfigNumber from a table and records every report.
#include "interfaces/config_and_report.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mvr::fix::testing {

// One Report call, with each BSTR argument copied into an owned string.
struct ReportLine {
    Severity severity;
    LONG code;
    std::u16string scheduler;
    std::u16string module;
    std::u16string function;
    std::u16string description;
};

class ConfigDouble : public ComObject<ConfigDouble, IConfigAndReport> {
public:
    // Sets or overwrites the string for (section, field); the tests use an empty section for
    // top-level entries such as Parcel.
    void SetString(std::u16string section, std::u16string field, std::u16string value) {
        strings_[{std::move(section), std::move(field)}] = std::move(value);
    }
    void SetNumber(std::u16string section, std::u16string field, ULONG value) {
        numbers_[{std::move(section), std::move(field)}] = value;
    }

    // Returns a copy taken under the lock, so a test can walk it while other threads are still
    // reporting.
    std::vector<ReportLine> Reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Builds the list from the copy that Reports returns.
    std::vector<std::u16string> Descriptions() const {
        std::vector<std::u16string> out;
        for (const auto& r : Reports())
            out.push_back(r.description);
        return out;
    }
    void ClearReports() {
        std::lock_guard lock(mutex_);
        reports_.clear();
    }

    HRESULT Initialize(BSTR, BSTR) override { return S_OK; }
    HRESULT Terminate() override { return S_OK; }
    HRESULT Report(Severity sev, LONG code, BSTR scheduler, BSTR module, BSTR function,
                   BSTR description) override {
        std::lock_guard lock(mutex_);
        reports_.push_back(
            {sev, code, Text(scheduler), Text(module), Text(function), Text(description)});
        return S_OK;
    }
    // Like the registry-backed components, a string keeps its terminating NUL.
    HRESULT GetConfigString(BSTR section, BSTR field, BSTR* value) override {
        if (!value)
            return E_INVALIDARG;
        const auto it = strings_.find({Text(section), Text(field)});
        if (it == strings_.end())
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        // The copy keeps the table free of the NUL, so each call adds exactly one. For example,
        // "44=1|" comes back as six characters. Detach hands the new BSTR to the caller.
        std::u16string stored = it->second;
        stored.push_back(u'\0');
        *value = Bstr(stored).Detach();
        return S_OK;
    }
    // Numbers are returned as stored, with no NUL handling.
    HRESULT GetConfigNumber(BSTR section, BSTR field, ULONG* value) override {
        if (!value)
            return E_INVALIDARG;
        const auto it = numbers_.find({Text(section), Text(field)});
        if (it == numbers_.end())
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        *value = it->second;
        return S_OK;
    }
    // Key and value enumeration are not supported and return E_NOTIMPL.
    HRESULT GetConfigEnumKeys(BSTR, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetConfigEnumValues(BSTR, IUnknown**) override { return E_NOTIMPL; }

private:
    // Copies a BSTR's characters into an owned string, which is used for both the map keys and the
    // report fields.
    static std::u16string Text(BSTR b) { return std::u16string(BstrView(b)); }

    using Key = std::pair<std::u16string, std::u16string>;
    std::map<Key, std::u16string> strings_;
    std::map<Key, ULONG> numbers_;
    // It is mutable so that the const Reports can lock it; it guards only reports_.
    mutable std::mutex mutex_;
    std::vector<ReportLine> reports_;
};

} // namespace mvr::fix::testing
