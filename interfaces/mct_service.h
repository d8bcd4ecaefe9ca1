#pragma once
// IMCTService: the sink through which a transport hands the gateway what happens
// on the line and reads the connection's settings. Called on the transport's own
// threads.
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct IMCTService : IUnknown {
    static constexpr IID iid = mvr::Guid("{5A6EF882-2346-11D3-9A0B-0040C72DEFFE}");

    virtual HRESULT NetControlReply(BYTE cid, BSTR bsMessage) = 0;
    virtual HRESULT NetDataReply(BYTE cid, BSTR bsMessage) = 0;
    virtual HRESULT NetError(BYTE cid, HRESULT hr, BSTR bsError) = 0;
    // hr 0: a plain trace line; otherwise the line is reported as a warning.
    virtual HRESULT NetTrace(BYTE cid, HRESULT hr, BSTR bsTrace) = 0;
    virtual HRESULT NetConnect(BYTE cid, HRESULT hr) = 0;
    // String values of the connection's registry section.
    virtual HRESULT get_property(BYTE cid, BSTR bsName, BSTR* pbsValue) = 0;
    virtual HRESULT put_property(BYTE cid, BSTR bsName, BSTR bsValue) = 0;

protected:
    ~IMCTService() = default;
};
