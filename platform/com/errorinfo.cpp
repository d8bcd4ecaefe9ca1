// Per-thread error information. Each thread has one slot; SetErrorInfo replaces it
// and GetErrorInfo takes it out, leaving the slot empty.
#include "platform/com/errorinfo.h"

#include "platform/com/activation.h"

#include <mutex>

namespace {

// One object serves both interfaces: ICreateErrorInfo sets the fields and IErrorInfo reads them,
// all under mutex_.
class ErrorInfo final : public mvr::ComObject<ErrorInfo, IErrorInfo, ICreateErrorInfo> {
public:
    HRESULT GetGUID(GUID* guid) override {
        if (!guid)
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *guid = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* source) override { return Read(source_, source); }
    HRESULT GetDescription(BSTR* description) override { return Read(description_, description); }
    HRESULT GetHelpFile(BSTR* file) override { return Read(help_file_, file); }
    HRESULT GetHelpContext(DWORD* context) override {
        if (!context)
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *context = help_context_;
        return S_OK;
    }

    HRESULT SetGUID(REFGUID guid) override {
        std::lock_guard lock(mutex_);
        guid_ = guid;
        return S_OK;
    }
    HRESULT SetSource(LPCOLESTR source) override { return Write(source_, source); }
    HRESULT SetDescription(LPCOLESTR description) override {
        return Write(description_, description);
    }
    HRESULT SetHelpFile(LPCOLESTR file) override { return Write(help_file_, file); }
    HRESULT SetHelpContext(DWORD context) override {
        std::lock_guard lock(mutex_);
        help_context_ = context;
        return S_OK;
    }

private:
    // A null field gives a null BSTR and S_OK. Only a non-null field whose copy comes back null
    // counts as out of memory. The caller owns the returned BSTR.
    HRESULT Read(const mvr::Bstr& field, BSTR* out) {
        if (!out)
            return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *out = mvr::Bstr(field).Detach();
        if (!field.IsNull() && !*out)
            return E_OUTOFMEMORY;
        return S_OK;
    }
    HRESULT Write(mvr::Bstr& field, LPCOLESTR text) {
        // The copy is made before the lock is taken, so allocation happens outside it. Null text
        // leaves the copy null, which clears any earlier value.
        mvr::Bstr copy(text);
        if (text && copy.IsNull())
            return E_OUTOFMEMORY;
        std::lock_guard lock(mutex_);
        field = std::move(copy);
        return S_OK;
    }

    std::mutex mutex_;
    GUID guid_{};
    mvr::Bstr source_;
    mvr::Bstr description_;
    mvr::Bstr help_file_;
    DWORD help_context_ = 0;
};

// Each thread has its own slot, so a value set on one thread is never seen by another.
thread_local mvr::ComPtr<IErrorInfo> t_error_info;

} // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
    if (!out)
        return E_INVALIDARG;
    *out = nullptr;
    try {
        *out = ErrorInfo::Create().Detach();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
    if (reserved != 0)
        return E_INVALIDARG;
    // Replaces whatever the slot held; passing null empties it.
    t_error_info = mvr::ComPtr<IErrorInfo>(info);
    return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info) {
    if (reserved != 0 || !info)
        return E_INVALIDARG;
    *info = t_error_info.Detach();
    return *info ? S_OK : S_FALSE;
}

namespace mvr {

HRESULT SetErrorInfoText(std::u16string_view source, std::u16string_view description,
                         const IID& iid, HRESULT hr) {
    // S_OK becomes DISP_E_EXCEPTION; any other code is returned unchanged, even when the error
    // information cannot be created.
    const HRESULT result = hr == S_OK ? DISP_E_EXCEPTION : hr;
    ComPtr<ICreateErrorInfo> create;
    if (FAILED(CreateErrorInfo(create.Put())))
        return result;
    create->SetGUID(iid);
    // The temporary Bstr lives until the call returns, and SetSource copies it. An empty source is
    // passed as null, so the field stays null.
    create->SetSource(source.empty() ? nullptr : Bstr(source).Get());
    create->SetDescription(Bstr(description).Get());
    ComPtr<IErrorInfo> info;
    if (SUCCEEDED(create.As(info)))
        SetErrorInfo(0, info.Get());
    return result;
}

HRESULT SetErrorInfoFor(const CLSID& clsid, std::u16string_view description, const IID& iid,
                        HRESULT hr) {
    LPOLESTR progid = nullptr;
    std::u16string source;
    // With no registered ProgID the source stays empty, and SetErrorInfoText then leaves it null.
    // A registered class gives a source such as "QSV_Service.Parcel.1".
    if (SUCCEEDED(ProgIDFromCLSID(clsid, &progid)) && progid) {
        source = BstrView(progid);
        CoTaskMemFree(progid);
    }
    return SetErrorInfoText(source, description, iid, hr);
}

} // namespace mvr
