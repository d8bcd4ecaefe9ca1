#pragma once
// IProtocolAnyKind: offered by a codec next to IProtocol for a reader that keeps a session
// with its counterparty and must answer each of its messages, one of a kind the codec does
// not know included, rather than lose the line over it. A caller asks for it with
// QueryInterface and uses IProtocol::Parse when it is not there.
#include "interfaces/message.h"
#include "interfaces/message_enums.h"

struct IProtocolAnyKind : IUnknown {
    static constexpr IID iid = mvr::Guid("{56DED91D-9AE5-4C74-9FB5-194ECAF291D9}");

    // As IProtocol::Parse, except that a text whose message kind the codec does not know,
    // and which is sound in every other way, gives a message of kind UNKNOWN_MESSAGE_TYPE
    // holding all its fields, without a report. Every other fault is refused as Parse
    // refuses it.
    virtual HRESULT ParseAnyKind(BSTR bsMessage, MessageSide msgSide, ISMessage** ppIMsgObj) = 0;

protected:
    ~IProtocolAnyKind() = default;
};
