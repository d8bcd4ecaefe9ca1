#pragma once
// Conversions between the COM types of the interfaces and their wire form.
#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"
#include "platform/rpc/remote.capnp.h"

#include <memory>
#include <optional>

namespace mvr::rpc::detail {

// The error information that travels with a failed call.
struct ErrorRecord {
    bool present = false;
    Bstr source;
    Bstr description;
    GUID iid{};
};

void WriteBstr(wire::Bstr::Builder out, BSTR text);
Bstr ReadBstr(wire::Bstr::Reader in);

// DISP_E_BADVARTYPE for an element type that cannot travel (VT_UNKNOWN, say).
HRESULT WriteSafeArray(wire::SafeArray::Builder out, SAFEARRAY* array);
HRESULT ReadSafeArray(wire::SafeArray::Reader in, SafeArray& out);
HRESULT WriteVariant(wire::Variant::Builder out, const VARIANT& value);
HRESULT ReadVariant(wire::Variant::Reader in, Variant& out);

// What a value takes in an answer's message (close to what it takes in memory as made).
std::size_t WireBytes(BSTR text);
// What a text of `units` UTF-16 units takes there.
std::size_t WireTextBytes(std::size_t units);
std::size_t WireBytes(SAFEARRAY* array);
std::size_t WireBytes(const VARIANT& value);

void WriteGuid(capnp::Data::Builder out, const GUID& guid);
kj::Array<capnp::byte> GuidBytes(const GUID& guid);
std::optional<GUID> ReadGuid(capnp::Data::Reader in);

void WriteStatus(wire::Status::Builder out, HRESULT hr, const ErrorRecord& error);
HRESULT ReadStatus(wire::Status::Reader in, ErrorRecord& error);

// The calling thread's error information, taken (the thread's slot is cleared).
ErrorRecord TakeErrorInfo();
// Makes `error` the calling thread's error information (clears it when absent).
void PutErrorInfo(const ErrorRecord& error);

} // namespace mvr::rpc::detail
