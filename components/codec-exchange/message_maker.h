#pragma once
// Makes the message objects Parse and CreateMessage hand out. The class's factory is
// taken once, when the codec initialises, so that a message costs no registry lookup;
// when it cannot be taken then, each message is made by CoCreateInstance, which gives
// the failure its own code.
#include "interfaces/message.h"
#include "platform/com/unknown.h"

namespace mvr::xc {

class MessageMaker {
public:
    // Takes the factory of `clsid` (none when the class cannot be found now).
    void Prepare(const CLSID& clsid);
    // A new, uninitialised message.
    HRESULT Make(ComPtr<ISMessage>& out) const;

private:
    CLSID clsid_{};
    ComPtr<IClassFactory> factory_;
};

} // namespace mvr::xc
