/*
 * Keeps the message class and, when its class object could be got at construction, its factory;
 * Create uses that factory, or else CoCreateInstance.
 */
#include "components/codec-fix/message_maker.h"

#include "platform/com/activation.h"

namespace mvr::fix {

// A failed lookup resets factory_, so Create falls back to CoCreateInstance.
MessageMaker::MessageMaker(const CLSID& message_class) : class_(message_class) {
    if (FAILED(
            CoGetClassObject(class_, CLSCTX_ALL, nullptr, IClassFactory::iid, factory_.PutVoid())))
        factory_.Reset();
}

HRESULT MessageMaker::Create(ComPtr<ISMessage>& out) const {
    if (factory_)
        return factory_->CreateInstance(nullptr, ISMessage::iid, out.PutVoid());
    return CoCreateInstance(class_, nullptr, CLSCTX_ALL, ISMessage::iid, out.PutVoid());
}

} // namespace mvr::fix
