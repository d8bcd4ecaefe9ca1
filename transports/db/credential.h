#pragma once
// Credentials of the database logon, kept out of the registry in clear.
//
// Stored form of OracleUser / OraclePswrd: "$" + base64url (no padding) of a 12-byte nonce,
// the AES-256-GCM ciphertext of the credential and its 16-byte tag + "$". With TPZID set
// and a plain OraclePswrd, the logon password is derived: base64url (no padding) of
// HMAC-SHA256(key, TPZID + NUL + configured password), 43 characters.
// The 32-byte key is read, as 64 hex digits, from a file that only its owner (root or the
// gateway's own account) can read or write; `kov-oracle-credential` makes both forms.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace mvr4::server::orcl {

inline constexpr std::size_t kMaxCredential = 63;

class CredentialKey {
public:
    CredentialKey() = default;
    ~CredentialKey();
    CredentialKey(const CredentialKey&) = delete;
    CredentialKey& operator=(const CredentialKey&) = delete;

    // Loads the key; false with the reason in `why` for a missing, unsafe or malformed file.
    bool Load(const std::string& path, std::string& why);
    const std::array<unsigned char, 32>& Bytes() const { return bytes_; }

private:
    std::array<unsigned char, 32> bytes_{};
};

// Whether a value is in the stored form: first and last characters both "$".
bool IsStoredForm(std::string_view value);

// The credential of a stored form; nullopt when it does not decrypt with this key or is
// longer than kMaxCredential.
std::optional<std::string> OpenCredential(std::string_view stored, const CredentialKey& key);
// The stored form of a credential (for the tool and the tests).
std::string SealCredential(std::string_view credential, const CredentialKey& key);
// The logon password built from the configured value and TPZID.
std::string DerivePassword(std::string_view configured, std::string_view tpzid,
                           const CredentialKey& key);

} // namespace mvr4::server::orcl
