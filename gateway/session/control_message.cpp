/*
 * Builds and reads the session's fixed-width control texts. Every composed text starts with
 * Header. The two masking functions rely on that layout to find the LOGIN password field, either
 * at the end of a stored LOGIN or wherever a LOGIN of the given firm and password is quoted.
 */
#include "gateway/session/control_message.h"

#include "platform/text/format.h"

namespace mvr4::server::ctrl {

namespace {

std::u16string Header(std::uint32_t sequence, int code, std::uint32_t firm_id) {
    // Zero-padded widths of four, three and four digits give kHeaderLength characters while
    // sequence and firm_id stay at or below 9999: sequence 12, code 407 and firm 35 give
    // 00124070035.
    return mvr::text::FormatW(u"%04u%03d%04u", sequence, code, firm_id);
}

} // namespace

std::u16string ComposeLogin(std::uint32_t sequence, std::uint32_t firm_id,
                            std::u16string_view password) {
    std::u16string text = Header(sequence, kLogin, firm_id);
    // The password is left-justified and padded with spaces to at least kPasswordLength.
    mvr::text::FormatTo(text, u"%-8s", password);
    return text;
}

std::u16string ComposeLastReceived(std::uint32_t sequence, std::uint32_t firm_id,
                                   std::uint32_t last_received) {
    std::u16string text = Header(sequence, kLastReceived, firm_id);
    mvr::text::FormatTo(text, u"%08u", last_received);
    return text;
}

std::u16string ComposeRetransmit(std::uint32_t sequence, std::uint32_t firm_id, std::uint32_t from,
                                 std::uint32_t to) {
    std::u16string text = Header(sequence, kRetransmit, firm_id);
    mvr::text::FormatTo(text, u"%08u%08u", from, to);
    return text;
}

std::u16string ComposeLogout(std::uint32_t sequence, std::uint32_t firm_id) {
    return Header(sequence, kLogout, firm_id);
}

std::u16string MaskedForRecord(std::u16string_view text) {
    std::u16string masked(text);
    // Characters 4 to 6 hold the code, so only a LOGIN longer than its header is masked, and
    // everything after the header becomes '*': 00124070035 followed by abc and five blanks keeps
    // 11 characters and turns the next 8 into ********.
    if (text.size() > kHeaderLength && text.substr(4, 3) == u"407") {
        masked.replace(kHeaderLength, std::u16string::npos, masked.size() - kHeaderLength, u'*');
    }
    return masked;
}

std::u16string MaskLoginsIn(std::u16string_view text, std::uint32_t firm_id,
                            std::u16string_view password) {
    // The LOGIN text after its control number: code, firm and the padded password.
    const std::u16string login = ComposeLogin(0, firm_id, password).substr(4);
    // The login is composed with sequence 0 and cut after four characters, so it matches a LOGIN
    // of any control sequence; field is its password part. Example: firm 35 and password abc give
    // 4070035abc plus five blanks, 15 characters, field 8.
    const std::size_t field = login.size() - (kHeaderLength - 4);
    std::u16string masked(text);
    for (std::size_t at = masked.find(login); at != std::u16string::npos;
         at = masked.find(login, at + login.size())) {
        masked.replace(at + (kHeaderLength - 4), field, field, u'*');
    }
    return masked;
}

std::uint32_t ReadNumber(std::u16string_view text, std::size_t position, std::size_t width) {
    if (position >= text.size()) {
        return 0;
    }
    const std::u16string_view field = text.substr(position, width);
    std::size_t i = 0;
    // Example: "  42x" reads 42, and a field of blanks reads 0.
    while (i < field.size() && field[i] == u' ') {
        ++i;
    }
    std::uint32_t value = 0;
    for (; i < field.size() && field[i] >= u'0' && field[i] <= u'9'; ++i) {
        value = value * 10 + static_cast<std::uint32_t>(field[i] - u'0');
    }
    return value;
}

ReceivedControl ParseReceived(std::u16string_view text) {
    ReceivedControl parsed{};
    parsed.sequence = ReadNumber(text, 0, 4);
    parsed.code = static_cast<int>(ReadNumber(text, 4, 3));
    parsed.firm_id = ReadNumber(text, 7, 4);
    // data points into text, so it is valid only while text's characters live; a text of exactly
    // 11 characters leaves it empty, and a shorter text reads its missing header fields as 0.
    if (text.size() > kHeaderLength) {
        parsed.data = text.substr(kHeaderLength, kDataLength);
    }
    return parsed;
}

} // namespace mvr4::server::ctrl
