#pragma once
// Creates message objects of the configured class. The class object is looked up once
// when the codec is initialised, so each message costs one CreateInstance rather than
// a registry lookup. When that lookup failed (the class was not registered yet, say),
// every creation goes through CoCreateInstance, so a class registered later is still
// found, and a creation that still fails returns CoCreateInstance's own error.
#include "interfaces/message.h"

namespace mvr::fix {

class MessageMaker {
public:
    MessageMaker() = default;
    explicit MessageMaker(const CLSID& message_class);

    HRESULT Create(ComPtr<ISMessage>& out) const;

private:
    CLSID class_ = GUID_NULL;
    ComPtr<IClassFactory> factory_;
};

} // namespace mvr::fix
