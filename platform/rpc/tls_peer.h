#pragma once
// The names a TLS peer's certificate was issued for.
#include <kj/compat/tls.h>

#include <string>
#include <vector>

namespace mvr::rpc::detail {

// The certificate's DNS names (subject alternative names), in order; empty without one.
std::vector<std::string> CertificateDnsNames(kj::TlsPeerIdentity& identity);

// True when the certificate was issued for `host` (wildcards as TLS allows them).
bool CertificateNames(kj::TlsPeerIdentity& identity, const std::string& host);

} // namespace mvr::rpc::detail
