#pragma once
// TLS material from the files the configuration names.
#include "platform/rpc/config.h"

#include <kj/compat/tls.h>

#include <memory>
#include <string>

namespace mvr::rpc::detail {

struct TlsSetup {
    kj::Array<kj::TlsCertificate> trusted;
    kj::Maybe<kj::TlsKeypair> keypair;
    kj::Own<kj::TlsContext> context;
};

// On the loop thread. Trusts only the configured CA; a server requires client
// certificates signed by it. An unreadable or malformed file gives its error (`why`
// says which file).
HRESULT MakeTls(const TlsFiles& files, bool server, kj::Timer& timer,
                std::unique_ptr<TlsSetup>& out, std::string& why);

} // namespace mvr::rpc::detail
