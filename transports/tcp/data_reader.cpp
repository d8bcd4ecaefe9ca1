#include "transports/tcp/data_reader.h"

namespace mvr4::server::rare {

std::optional<std::size_t> DataReader::BodySize(std::string_view header) {
    if (header.size() != kDataHeaderSize)
        return std::nullopt;
    std::size_t n = 0;
    for (const char c : header.substr(1)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (n > kMaxDataLength)
        return std::nullopt;
    return n + 1;
}

std::span<char> DataReader::Want() {
    if (failed_)
        return {};
    return std::span<char>(buffer_).subspan(received_, wanted_);
}

DataReader::Status DataReader::Received(std::size_t count) {
    frame_size_ = 0;
    if (failed_ || count == 0 || count > wanted_)
        return failed_ ? Status::bad_header : Status::need_more;
    received_ += count;
    wanted_ -= count;
    if (wanted_ > 0)
        return Status::need_more;
    if (in_header_) {
        const auto body = BodySize(std::string_view(buffer_.data(), kDataHeaderSize));
        if (!body) {
            failed_ = true;
            return Status::bad_header;
        }
        in_header_ = false;
        wanted_ = *body;
        return Status::need_more;
    }
    frame_size_ = received_;
    received_ = 0;
    wanted_ = kDataHeaderSize;
    in_header_ = true;
    return Status::frame;
}

} // namespace mvr4::server::rare
