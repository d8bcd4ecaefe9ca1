#include "platform/rpc/call.h"

namespace mvr::rpc::detail {

HRESULT HresultOf(const kj::Exception& e) {
    switch (e.getType()) {
    case kj::Exception::Type::DISCONNECTED:
        return RPC_E_DISCONNECTED;
    case kj::Exception::Type::OVERLOADED:
        return RPC_E_CALL_REJECTED;
    case kj::Exception::Type::UNIMPLEMENTED:
        return E_NOTIMPL;
    default:
        return RPC_E_SERVERFAULT;
    }
}

} // namespace mvr::rpc::detail
