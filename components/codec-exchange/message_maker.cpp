/*
 * Takes a class factory once in Prepare and makes each message through it in Make. When no factory
 * was taken, Make falls back to CoCreateInstance on every call.
 */
#include "components/codec-exchange/message_maker.h"

#include "platform/com/activation.h"

namespace mvr::xc {

void MessageMaker::Prepare(const CLSID& clsid) {
    clsid_ = clsid;
    ComPtr<IClassFactory> factory;
    if (FAILED(CoGetClassObject(clsid, CLSCTX_ALL, nullptr, IClassFactory::iid, factory.PutVoid())))
        factory.Reset();
    factory_ = std::move(factory);
}

HRESULT MessageMaker::Make(ComPtr<ISMessage>& out) const {
    if (!factory_)
        return CoCreateInstance(clsid_, nullptr, CLSCTX_ALL, ISMessage::iid, out.PutVoid());
    const HRESULT hr = factory_->CreateInstance(nullptr, ISMessage::iid, out.PutVoid());
    if (SUCCEEDED(hr) && !out)
        return CO_E_ERRORINDLL; // a factory that reports success without an object
    return hr;
}

} // namespace mvr::xc
