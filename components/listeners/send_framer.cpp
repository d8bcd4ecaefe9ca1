/*
 * Formats a message with the codec and checks that the whole frame fits the send buffer. It then
 * narrows the text to bytes, putting the codec's separately formatted header in front when the
 * header is kept apart.
 */
#include "components/listeners/send_framer.h"

#include "components/listeners/listener_settings.h"
#include "platform/text/convert.h"

namespace mvr::listeners {

HRESULT FrameForSend(const SendFraming& framing, ISMessage* message, const Reporter& reports,
                     std::string& out) {
    out.clear();
    Bstr text;
    if (const HRESULT hr = framing.codec->Format(message, framing.side, text.Put()); FAILED(hr)) {
        reports.Error(hr, u"NewMessage", framing.format_failed);
        return hr;
    }
    const std::size_t header =
        framing.header_included ? 0 : static_cast<std::size_t>(framing.header_size);
    // The limit counts the header too, so with a 20-byte header a text of kBufferSize - 19 bytes
    // is refused.
    if (text.Length() + header > static_cast<std::size_t>(kBufferSize)) {
        reports.Error(E_FAIL, u"NewMessage",
                      text::FormatW(u"The message (%d bytes) is longer than the send buffer.",
                                    static_cast<int>(text.Length() + header)));
        return E_FAIL;
    }
    if (framing.header_included) {
        out = text::Narrow(text.View());
        return S_OK;
    }
    Bstr formatted_header;
    // The header is formatted from the message text, so Format must have succeeded first.
    if (const HRESULT hr = framing.codec->FormatMessageHeader(text.Get(), formatted_header.Put());
        FAILED(hr)) {
        reports.Error(hr, u"NewMessage", u"IProtocol::FormatMessageHeader() error.");
        return hr;
    }
    reports.TraceF(u"NewMessage", u"Header: %s", formatted_header.View());
    // The header slot is exactly header_size bytes: a shorter header is padded with spaces, a
    // longer one is cut.
    out.assign(header, ' ');
    const std::string narrowed = text::Narrow(formatted_header.View().substr(0, header));
    out.replace(0, narrowed.size(), narrowed);
    out += text::Narrow(text.View());
    return S_OK;
}

} // namespace mvr::listeners
