#pragma once
// The bytes a listener writes for one message: the codec's text as Latin-1, behind the
// codec's header when the codec keeps its header apart. At most kBufferSize bytes.
#include "components/listeners/listener_reporter.h"
#include "interfaces/protocol.h"

#include <string>

namespace mvr::listeners {

struct SendFraming {
    IProtocol* codec = nullptr;
    MessageSide side = SERVER_SIDE;
    int header_size = 0;
    bool header_included = true;
    std::u16string_view format_failed; // the report text of a Format failure
};

// Formats `message` into `out`. A failure is reported (function "NewMessage") and
// returned; nothing is left in `out` then.
HRESULT FrameForSend(const SendFraming& framing, ISMessage* message, const Reporter& reports,
                     std::string& out);

} // namespace mvr::listeners
