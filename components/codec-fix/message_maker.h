#pragma once
// Creates message objects of the configured class. The class object is looked up once
// when the codec is initialised, so each message costs one CreateInstance rather than
// a registry lookup; when the lookup failed then, every creation goes through
// CoCreateInstance and reports its failure as designed.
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
