/*
 * Reads the CA file and, when both are named, the certificate and key files into strings, then
 * builds a kj::TlsContext that trusts that CA alone. A client may go without a keypair; a server
 * may not. Any failure comes back as an HRESULT, with `why` naming its cause.
 */
#include "platform/rpc/tls.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace mvr::rpc::detail {
namespace {

// Reads the whole file as bytes into `text`. A failed open reports ENOENT when the stream left
// errno at zero.
HRESULT ReadFile(const std::string& path, std::string& text, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot read " + path;
        return HresultFromErrno(errno ? errno : ENOENT);
    }
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return S_OK;
}

} // namespace

HRESULT MakeTls(const TlsFiles& files, bool server, kj::Timer& timer,
                std::unique_ptr<TlsSetup>& out, std::string& why) {
    if (files.ca_file.empty() || (server && (files.cert_file.empty() || files.key_file.empty()))) {
        why = "the TLS certificate, key and CA files must be configured";
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    std::string ca, cert, key;
    if (HRESULT hr = ReadFile(files.ca_file, ca, why); FAILED(hr))
        return hr;
    // A client given both a certificate and a key file presents them; given only one of the two,
    // it presents none.
    const bool has_keypair = !files.cert_file.empty() && !files.key_file.empty();
    if (has_keypair) {
        if (HRESULT hr = ReadFile(files.cert_file, cert, why); FAILED(hr))
            return hr;
        if (HRESULT hr = ReadFile(files.key_file, key, why); FAILED(hr))
            return hr;
    }
    auto setup = std::make_unique<TlsSetup>();
    // kj reports malformed PEM by throwing, so any exception raised while parsing or building the
    // context becomes E_INVALIDARG with its description.
    KJ_IF_MAYBE (e, kj::runCatchingExceptions([&] {
                     setup->trusted = kj::heapArray<kj::TlsCertificate>(
                         {kj::TlsCertificate(kj::StringPtr(ca.c_str()))});
                     if (has_keypair)
                         setup->keypair =
                             kj::TlsKeypair{kj::TlsPrivateKey(kj::StringPtr(key.c_str())),
                                            kj::TlsCertificate(kj::StringPtr(cert.c_str()))};
                     kj::TlsContext::Options options;
                     options.useSystemTrustStore = false;
                     options.trustedCertificates = setup->trusted;
                     options.verifyClients = server;
                     KJ_IF_MAYBE (pair, setup->keypair)
                         options.defaultKeypair = *pair;
                     options.timer = timer;
                     // An accepted connection whose handshake runs past ten seconds on `timer`
                     // fails.
                     options.acceptTimeout = 10 * kj::SECONDS;
                     setup->context = kj::heap<kj::TlsContext>(kj::mv(options));
                 })) {
        why = "bad TLS material: " + std::string(e->getDescription().cStr());
        return E_INVALIDARG;
    }
    // Set only after every step succeeded, so a failure leaves `out` as it was.
    out = std::move(setup);
    return S_OK;
}

} // namespace mvr::rpc::detail
