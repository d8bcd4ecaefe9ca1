#include "platform/rpc/tls_peer.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace mvr::rpc::detail {
namespace {

// kj 0.9 keeps the peer's X509 in a private member and declares, but does not ship,
// the host-name check; the certificate is reached through an explicit instantiation,
// the one place where the language lets a member pointer name a private member.
struct CertTag {
    using type = void* kj::TlsPeerIdentity::*;
};
template <class Tag, typename Tag::type Member> struct Reach {
    friend typename Tag::type Pointer(Tag) { return Member; }
};
typename CertTag::type Pointer(CertTag);
template struct Reach<CertTag, &kj::TlsPeerIdentity::cert>;

X509* CertOf(kj::TlsPeerIdentity& identity) {
    return static_cast<X509*>(identity.*Pointer(CertTag{}));
}

} // namespace

std::vector<std::string> CertificateDnsNames(kj::TlsPeerIdentity& identity) {
    std::vector<std::string> names;
    X509* cert = identity.hasCertificate() ? CertOf(identity) : nullptr;
    if (!cert)
        return names;
    auto* sans =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!sans)
        return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
        if (name->type != GEN_DNS)
            continue;
        const auto* data = ASN1_STRING_get0_data(name->d.dNSName);
        names.emplace_back(reinterpret_cast<const char*>(data),
                           static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    }
    GENERAL_NAMES_free(sans);
    return names;
}

bool CertificateNames(kj::TlsPeerIdentity& identity, const std::string& host) {
    X509* cert = identity.hasCertificate() ? CertOf(identity) : nullptr;
    return cert && X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
}

} // namespace mvr::rpc::detail
