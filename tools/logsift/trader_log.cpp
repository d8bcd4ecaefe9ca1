/*
 * Reads the two trader log formats and reshapes FIX-style record text for display. Legacy records
 * come field by field from a stdio stream, while a TraderRecord keeps its fields at fixed byte
 * offsets in a 38-byte prefix followed by its text. RearrangeTraderText uses FindFields, which
 * walks the tag=value text one field at a time and honours length and data tag pairs, to locate
 * the sequence (34) and MsgType (35) fields and move them to the front. SequenceNumberOf scans
 * UTF-16 text for the first SOH-led 34= field, without any handling of data fields.
 */
#include "tools/logsift/trader_log.h"

#include "components/codec-fix/fix_data_fields.h"

#include <array>
#include <cstring>
#include <vector>

namespace logsift {

namespace {

constexpr char kSoh = '\x01';

// Copies bytes in host byte order through memcpy, so offsets need no alignment; callers keep at +
// sizeof(T) within the span.
template <class T> T Get(std::span<const std::uint8_t> in, std::size_t at) {
    T value;
    std::memcpy(&value, in.data() + at, sizeof value);
    return value;
}
template <class T> void Put(std::span<std::uint8_t> out, std::size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

struct MsgTypeRow {
    std::int32_t type;
    std::string_view value;
};
// Maps a record's type number to its MsgType value; MsgTypeField searches it in order.
constexpr std::array<MsgTypeRow, 25> kMsgTypes{{
    {3, "A"},   {4, "5"},   {5, "0"},   {6, "1"},   {7, "4"},   {8, "2"},  {9, "3"},
    {12, "D"},  {13, "F"},  {14, "G"},  {15, "H"},  {17, "j"},  {18, "8"}, {19, "9"},
    {20, "AE"}, {21, "AR"}, {22, "f"},  {23, "h"},  {26, "AI"}, {27, "R"}, {28, "AG"},
    {29, "B"},  {30, "DC"}, {31, "DT"}, {32, "DB"},
}};

// Builds a whole "35=<value>" field ending in SOH; a type missing from the table gives "35=?"
// followed by SOH.
std::string MsgTypeField(std::int32_t type) {
    std::string_view value = "?";
    for (const auto& row : kMsgTypes) {
        if (row.type == type) {
            value = row.value;
        }
    }
    return "35=" + std::string(value) + kSoh;
}

// Where the first fields with tags 34 and 35 begin (at their tag), found field by field so
// that the value of a data field, which may hold SOH, is never read as fields.
struct Fields {
    std::size_t seq = std::string_view::npos;
    std::size_t type = std::string_view::npos;
};

// Walks fields in order, starting each one at the byte after the previous field's end.
Fields FindFields(std::string_view text) {
    Fields found;
    std::size_t at = 0;
    long data_length = -1;
    long length_tag = 0;
    while (at < text.size()) {
        const std::size_t equals = text.find('=', at);
        if (equals == std::string_view::npos) {
            break;
        }
        long tag = 0;
        // Any non-digit before '=' makes the tag 100000, which matches no tag, and the bound keeps
        // a long run of digits from overflowing.
        for (std::size_t i = at; i < equals && tag < 100000; ++i) {
            tag = text[i] >= '0' && text[i] <= '9' ? tag * 10 + (text[i] - '0') : 100000;
        }
        if (tag == 34 && found.seq == std::string_view::npos) {
            found.seq = at;
        }
        if (tag == 35 && found.type == std::string_view::npos) {
            found.type = at;
        }
        std::size_t end = 0;
        // The field can be read by length only when the field just before it was its own length
        // tag with a usable value. For example, with length tag L for data tag D, "L=3", SOH,
        // "D=a", SOH, "b" makes D's value the three bytes "a", SOH, "b".
        const bool sized = mvr::fix::LengthTagOf(tag) == length_tag && data_length >= 0 &&
                           equals + 1 + std::size_t(data_length) <= text.size();
        if (mvr::fix::IsDataTag(tag) && sized) {
            end = equals + 1 + std::size_t(data_length);
        } else {
            end = text.find(kSoh, equals + 1);
            end = end == std::string_view::npos ? text.size() : end;
        }
        // The length state lasts for one field, so a data field must directly follow its length
        // field.
        data_length = -1;
        length_tag = 0;
        if (mvr::fix::IsLengthTag(tag)) {
            long value = 0;
            for (std::size_t i = equals + 1; i < end && value < 1000000; ++i) {
                // A non-digit or a value of a million or more sets the cap, which clears
                // data_length, so the next data field is read up to SOH.
                value = text[i] >= '0' && text[i] <= '9' ? value * 10 + (text[i] - '0') : 1000000;
            }
            data_length = value < 1000000 ? value : -1;
            length_tag = tag;
        }
        // Steps past the SOH that should end the field, or past the end of the text.
        at = end + 1;
    }
    return found;
}

} // namespace

bool ReadHeaderValue(std::FILE* file, std::uint32_t& value) {
    return std::fread(&value, 1, sizeof value, file) == sizeof value;
}

// Record layout: 4-byte kind, 16-byte time, 4 skipped bytes, a 2-byte unit count, then that many
// UTF-16 units, all in host byte order.
std::optional<LegacyTraderRecord> ReadLegacyTraderRecord(std::FILE* file) {
    std::uint32_t kind = 0;
    std::uint32_t unused = 0;
    std::uint16_t count = 0;
    LegacyTraderRecord record;
    if (std::fread(&kind, 1, sizeof kind, file) != sizeof kind ||
        std::fread(record.time, 1, sizeof record.time, file) != sizeof record.time ||
        std::fread(&unused, 1, sizeof unused, file) != sizeof unused ||
        std::fread(&count, 1, sizeof count, file) != sizeof count) {
        return std::nullopt;
    }
    // The low 16 bits give the type and the high 16 the direction, e.g. kind 0x00040012 gives type
    // 18 and direction 4.
    record.type = static_cast<std::int32_t>(kind & 0xFFFF);
    record.direction = kind >> 16;
    record.text.resize(count);
    if (std::fread(record.text.data(), sizeof(char16_t), count, file) != count) {
        return std::nullopt;
    }
    return record;
}

// Lays out 2+4+4+4+4+8+8+4 = 38 bytes (kFixedPayload), then the text; returns 0 and writes nothing
// when out is too short.
std::size_t TraderRecord::WritePayload(std::span<std::uint8_t> out) const {
    if (out.size() < PayloadLength()) {
        return 0;
    }
    Put(out, 0, connection_);
    Put(out, 2, kind_);
    Put(out, 6, type_);
    Put(out, 10, seq_);
    Put(out, 14, value_);
    Put(out, 18, create_time_);
    Put(out, 26, transmit_time_);
    Put(out, 34, static_cast<std::uint32_t>(text_.size()));
    std::memcpy(out.data() + kFixedPayload, text_.data(), text_.size());
    return PayloadLength();
}

// Text is cleared first, so a short or inconsistent payload leaves it empty; with fewer than 38
// bytes the other fields keep their earlier values.
void TraderRecord::ReadPayload(std::span<const std::uint8_t> in) {
    text_.clear();
    if (in.size() < kFixedPayload) {
        return;
    }
    connection_ = Get<std::int16_t>(in, 0);
    kind_ = Get<std::uint32_t>(in, 2);
    type_ = Get<std::int32_t>(in, 6);
    seq_ = Get<std::uint32_t>(in, 10);
    value_ = Get<std::uint32_t>(in, 14);
    create_time_ = Get<std::uint64_t>(in, 18);
    transmit_time_ = Get<std::uint64_t>(in, 26);
    const auto length = Get<std::uint32_t>(in, 34);
    // The size was checked against kFixedPayload above, so this subtraction cannot wrap.
    if (length <= in.size() - kFixedPayload) {
        text_.assign(reinterpret_cast<const char*>(in.data() + kFixedPayload), length);
    }
}

// The creation time is set equal to the transmit time, and value_ stays 0.
TraderRecord TraderRecord::Make(std::int16_t connection, std::uint32_t kind, std::int32_t type,
                                std::uint32_t seq, std::uint64_t transmit_time, std::string text) {
    TraderRecord r;
    r.connection_ = connection;
    r.kind_ = kind;
    r.type_ = type;
    r.seq_ = seq;
    r.create_time_ = transmit_time;
    r.transmit_time_ = transmit_time;
    r.text_ = std::move(text);
    return r;
}

// Example: "8=FIX", SOH, "34=12", SOH, "35=D", SOH, "49=X" becomes "35=D#34=12#8=FIX#49=X".
std::string RearrangeTraderText(std::string_view text, std::int32_t type) {
    const Fields fields = FindFields(text);
    std::string result;
    // Without a sequence field, the text is left as it is, with a MsgType field built from type
    // put first only when the text has none.
    if (fields.seq == std::string_view::npos) {
        result = fields.type == std::string_view::npos ? MsgTypeField(type) + std::string(text)
                                                       : std::string(text);
    } else {
        // The sequence number field: its digits and the separator after them.
        std::size_t seq_end = fields.seq + 3;
        while (seq_end < text.size() && text[seq_end] >= '0' && text[seq_end] <= '9') {
            ++seq_end;
        }
        // Takes in the SOH after the digits, and the min covers a sequence field that ends the
        // text.
        seq_end = std::min(seq_end + 1, text.size());
        std::size_t type_end = fields.type;
        if (fields.type != std::string_view::npos) {
            type_end = text.find(kSoh, fields.type);
            type_end = type_end == std::string_view::npos ? text.size() : type_end + 1;
            result = std::string(text.substr(fields.type, type_end - fields.type));
        } else {
            result = MsgTypeField(type);
        }
        result += text.substr(fields.seq, seq_end - fields.seq);
        // The rest of the text in its order, without the two fields.
        for (std::size_t at = 0; at < text.size();) {
            if (at == fields.seq) {
                at = seq_end;
            } else if (at == fields.type) {
                at = type_end;
            } else {
                result += text[at++];
            }
        }
    }
    for (char& c : result) {
        if (c == kSoh) {
            c = '#';
        }
    }
    return result;
}

// Needs SOH before "34=", so a field at the very start of the text is not found, and i + 7 <= size
// requires three more units after "34=". Digits stop once the value reaches 100000000, so it stays
// within 32 bits.
std::uint32_t SequenceNumberOf(std::u16string_view text) {
    if (text.size() < 7) {
        return 0;
    }
    for (std::size_t i = 0; i + 7 <= text.size(); ++i) {
        if (text[i] == 1 && text[i + 1] == u'3' && text[i + 2] == u'4' && text[i + 3] == u'=') {
            std::uint32_t value = 0;
            for (std::size_t at = i + 4;
                 at < text.size() && text[at] >= u'0' && text[at] <= u'9' && value < 100000000;
                 ++at) {
                value = value * 10 + static_cast<std::uint32_t>(text[at] - u'0');
            }
            return value;
        }
    }
    return 0;
}

} // namespace logsift
