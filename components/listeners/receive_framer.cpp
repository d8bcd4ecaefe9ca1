/*
 * Reads in two phases into one fixed buffer: Window says where and how much to receive, and
 * Advance accounts the bytes. Once the header and one byte more are in, Advance asks the codec for
 * the length and sets what remains. Text then gives the message until Reset.
 */
#include "components/listeners/receive_framer.h"

#include "platform/text/convert.h"

namespace mvr::listeners {

namespace {
constexpr std::u16string_view kLengthFailed =
    u"IProtocol::GetMessageLength(Illegal message format).";
constexpr std::u16string_view kIllegalFormat = u"FD_READ: Illegal message format.";
} // namespace

void ReceiveFramer::Configure(int header_size, bool header_included) {
    header_size_ = header_size;
    header_included_ = header_included;
    Reset();
}

void ReceiveFramer::Reset() {
    header_phase_ = true;
    in_progress_ = false;
    read_ = 0;
    // A 20-byte header first asks for 21 bytes.
    to_read_ = header_size_ + 1;
}

std::span<char> ReceiveFramer::Window() {
    return {buffer_.data() + read_, static_cast<std::size_t>(to_read_)};
}

ReceiveFramer::Result ReceiveFramer::Advance(int n, IProtocol& codec) {
    to_read_ -= n;
    read_ += n;
    in_progress_ = true;
    // Keeps the text zero-terminated; the buffer's extra byte holds the zero even at a full
    // kBufferSize.
    buffer_[static_cast<std::size_t>(read_)] = '\0';
    if (to_read_ > 0)
        return {Step::more, S_OK, {}};
    if (!header_phase_)
        return {Step::message, S_OK, {}};

    header_phase_ = false;
    // Latin-1, so that every byte keeps its value for the length and the checksum.
    const Bstr header(
        text::Widen(std::string_view(buffer_.data(), static_cast<std::size_t>(read_))));
    INT length = 0;
    if (const HRESULT hr = codec.GetMessageLength(header.Get(), &length); FAILED(hr))
        return {Step::error, hr, kLengthFailed};
    const long long after_header =
        header_included_ ? length : static_cast<long long>(length) - header_size_;
    // The whole message must fit the buffer: a larger length is refused, not read.
    if (after_header <= 0 || after_header > kBufferSize - header_size_)
        return {Step::error, E_FAIL, kIllegalFormat};
    // Header 20, included, length 100: 21 bytes are read, so 100 - 1 = 99 remain, 120 in all.
    to_read_ = static_cast<int>(after_header - (read_ - header_size_));
    // One byte after the header is already complete.
    return to_read_ > 0 ? Result{} : Result{Step::message, S_OK, {}};
}

std::string_view ReceiveFramer::Text() const {
    const int start = header_included_ ? 0 : header_size_;
    return {buffer_.data() + start, static_cast<std::size_t>(read_ - start)};
}

} // namespace mvr::listeners
