/*
 * Client parameters become the server's binary forms, and binary result values are read back, both
 * big-endian. An array is a dimension count, a has-NULLs flag and the element oid. A non-empty
 * array then gives its length and lower bound, and each element is a 4-byte length and its bytes,
 * a negative length marking NULL. Every read goes through Reader, which throws DbError rather than
 * run past a value's end, and each decoder throws DbError on a form it does not expect.
 */
#include "db/binary_values.h"

#include <cstring>
#include <limits>

namespace mvr::db {
namespace {

// The server's type oids for the scalar and array types sent here and checked in results.
constexpr unsigned int kInt4 = 23;
constexpr unsigned int kText = 25;
constexpr unsigned int kBytea = 17;
constexpr unsigned int kInt4Array = 1007;
constexpr unsigned int kTextArray = 1009;
constexpr unsigned int kByteaArray = 1001;

// Most significant byte first: 258 becomes 00 00 01 02. A negative value passes as its unsigned
// bit pattern, so -1 becomes FF FF FF FF.
void PutInt32(std::string& out, std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    const char bytes[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                           static_cast<char>(u >> 8), static_cast<char>(u)};
    out.append(bytes, 4);
}

// Lengths travel as signed 32-bit integers, so a size over 2147483647 is refused rather than
// wrapped to a negative length, which the format reads as NULL.
std::int32_t Length(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw DbError("a parameter value is too long");
    return static_cast<std::int32_t>(size);
}

template <class Items, class Put>
std::string EncodeArray(const Items& items, unsigned int element_oid, Put&& put) {
    std::string out;
    // An empty array goes with zero dimensions and no length or lower bound, the same form
    // DecodeArrayWith accepts as empty.
    PutInt32(out, items.empty() ? 0 : 1); // dimensions
    PutInt32(out, 0);                     // no NULL elements
    PutInt32(out, static_cast<std::int32_t>(element_oid));
    if (!items.empty()) {
        PutInt32(out, Length(items.size()));
        PutInt32(out, 1);
    }
    for (const auto& item : items)
        put(out, item);
    return out;
}

void PutBytes(std::string& out, const std::string& item) {
    PutInt32(out, Length(item.size()));
    out.append(item);
}

// A bounded reader over a binary value.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    std::int32_t Int32() {
        const auto b = Take(4);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(
            (static_cast<unsigned char>(b[0]) << 24) | (static_cast<unsigned char>(b[1]) << 16) |
            (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3])));
    }
    std::string_view Take(std::size_t n) {
        // Written as a subtraction from what is left, so at_ + n cannot overflow. at_ never passes
        // the size, so the subtraction cannot wrap.
        if (bytes_.size() - at_ < n)
            throw DbError("a result value is shorter than its form says");
        const auto part = bytes_.substr(at_, n);
        at_ += n;
        return part;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// A NULL where a whole value is required is an error for every decoder; only array elements may be
// NULL, and only through on_null.
const std::string& Present(const Value& value) {
    if (!value)
        throw DbError("a result value is NULL");
    return *value;
}

// `on_null` gives the item of a NULL element, or throws.
template <class Item, class Read, class OnNull>
std::vector<Item> DecodeArrayWith(const Value& value, unsigned int element_oid, Read&& read,
                                  OnNull&& on_null) {
    Reader reader(Present(value));
    const std::int32_t dimensions = reader.Int32();
    // Each element's length already tells whether it is NULL.
    reader.Int32(); // has NULLs: each element says so itself
    if (static_cast<unsigned int>(reader.Int32()) != element_oid)
        throw DbError("a result array holds values of another type");
    std::vector<Item> items;
    if (dimensions == 0)
        return items;
    if (dimensions != 1)
        throw DbError("a result array has more than one dimension");
    const std::int32_t count = reader.Int32();
    reader.Int32(); // lower bound
    // A count larger than the bytes present is caught by Reader once the elements run out.
    if (count < 0)
        throw DbError("a result array has a negative size");
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t length = reader.Int32();
        if (length < 0)
            items.push_back(on_null());
        else
            items.push_back(read(reader.Take(static_cast<std::size_t>(length))));
    }
    return items;
}

template <class Item, class Read>
std::vector<Item> DecodeArray(const Value& value, unsigned int element_oid, Read&& read) {
    // The default refuses the whole array on its first NULL element.
    return DecodeArrayWith<Item>(value, element_oid, read,
                                 []() -> Item { throw DbError("a result array holds NULL"); });
}

} // namespace

EncodedParam Encode(const Param& param) {
    struct Visitor {
        // Text oid with no bytes; Execute passes it as a null pointer, so the server gets SQL
        // NULL.
        EncodedParam operator()(std::nullptr_t) const { return {kText, std::nullopt}; }
        EncodedParam operator()(std::int32_t v) const {
            std::string out;
            PutInt32(out, v);
            return {kInt4, std::move(out)};
        }
        EncodedParam operator()(const std::string& v) const { return {kText, v}; }
        EncodedParam operator()(const Bytea& v) const { return {kBytea, v.bytes}; }
        EncodedParam operator()(const ByteaArray& v) const {
            return {kByteaArray, EncodeArray(v.items, kBytea, PutBytes)};
        }
        EncodedParam operator()(const TextArray& v) const {
            return {kTextArray, EncodeArray(v.items, kText, PutBytes)};
        }
        EncodedParam operator()(const Int32Array& v) const {
            // Each element is its length 4, then the value: {7} gives the header, then 00 00 00 04
            // 00 00 00 07.
            return {kInt4Array, EncodeArray(v.items, kInt4, [](std::string& out, std::int32_t i) {
                        PutInt32(out, 4);
                        PutInt32(out, i);
                    })};
        }
    };
    return std::visit(Visitor{}, param);
}

std::int32_t DecodeInt32(const Value& value) {
    const auto& bytes = Present(value);
    if (bytes.size() != 4)
        throw DbError("a result value is not a 32-bit integer");
    return Reader(bytes).Int32();
}

std::vector<std::string> DecodeByteaArray(const Value& value) {
    return DecodeArray<std::string>(value, kBytea,
                                    [](std::string_view b) { return std::string(b); });
}

// A NULL element becomes nullopt in place, so the positions of the others are kept.
std::vector<Value> DecodeByteaArrayWithNulls(const Value& value) {
    return DecodeArrayWith<Value>(
        value, kBytea, [](std::string_view b) { return Value(std::string(b)); },
        [] { return Value(); });
}

std::vector<std::string> DecodeTextArray(const Value& value) {
    return DecodeArray<std::string>(value, kText,
                                    [](std::string_view b) { return std::string(b); });
}

std::vector<std::int32_t> DecodeInt32Array(const Value& value) {
    return DecodeArray<std::int32_t>(value, kInt4, [](std::string_view b) {
        if (b.size() != 4)
            throw DbError("a result array element is not a 32-bit integer");
        return Reader(b).Int32();
    });
}

} // namespace mvr::db
