/*
 * Protects the database logon credentials with a 32-byte key read from a hex file. Load fills the
 * key after checking the file's type, owner and mode. SealCredential and OpenCredential are
 * inverses: a random 12-byte nonce, the AES-256-GCM ciphertext bound to a fixed associated-data
 * string, and the 16-byte tag, written as unpadded base64url between two "$". DerivePassword
 * computes a deterministic HMAC-SHA256 password from TPZID and the configured value. Buffers that
 * held key digits, the password message, raw ciphertext or rejected clear text are wiped with
 * OPENSSL_cleanse.
 */
#include "transports/db/credential.h"

#include "platform/sync/unique_fd.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace mvr4::server::orcl {
namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
// The associated data enters the tag, so a stored form opens only when this exact string matches,
// along with the key and the untouched nonce and ciphertext.
constexpr std::string_view kAad = "KOV_Oracle credential";
// The 64 URL-safe characters; a character's index is its 6-bit value.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Shifts each byte into a bit buffer and emits one character per full 6 bits. A remaining partial
// group is left-aligned with zero bits, and no '=' is written. Thirty-two bytes (256 bits) give 42
// full characters plus one for the last 4 bits, 43 in all. A 5-byte credential sealed gives 33 raw
// bytes, 264 bits, exactly 44 characters.
std::string Base64Url(const unsigned char* data, std::size_t size) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | data[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(kAlphabet[(bits >> count) & 63]);
        }
    }
    if (count > 0)
        out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
    return out;
}

// Reverses Base64Url: each character adds 6 bits, and a byte is written whenever 8 bits are
// gathered. The 2 or 4 leftover zero bits from the encoder's padding are dropped. Any character
// outside the alphabet, '=' included, gives nullopt.
std::optional<std::string> FromBase64Url(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const auto at = kAlphabet.find(c);
        if (at == std::string_view::npos)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// The context is freed when the Cipher goes out of scope, whichever step of the && chains stops
// early.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Hex digits of either case map to 0 to 15; anything else maps to -1.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Wipes the key bytes when the object goes. Copying is deleted, so no second copy of the key is
// made through this class.
CredentialKey::~CredentialKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// O_NOFOLLOW refuses a symbolic link as the last path component. fstat checks the descriptor
// actually opened, not the name again. The owner must be root or the effective user, and no group
// or other permission bit (077) may be set.
bool CredentialKey::Load(const std::string& path, std::string& why) {
    if (path.empty() || path.front() != '/') {
        why = "the key file must be named by an absolute path";
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = "the key file cannot be opened: " + std::string(std::strerror(errno));
        return false;
    }
    const mvr::UniqueFd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "the key file is not a regular file";
        return false;
    }
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 077) != 0) {
        why =
            "the key file must belong to root (or this account) and be readable by its owner only";
        return false;
    }
    char text[130] = {};
    // A single read of at most 129 bytes. n >= 64 rejects both a short file and a failed read (n =
    // -1).
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    std::size_t digits = 0;
    bool ok = n >= 64;
    for (ssize_t i = 0; ok && i < n; ++i) {
        const char c = text[i];
        // Newlines, carriage returns and spaces are skipped, so the output of "openssl rand -hex
        // 32" with its trailing newline passes. A 65th digit or any other character fails.
        if (c == '\n' || c == '\r' || c == ' ')
            continue;
        const int d = HexDigit(c);
        if (d < 0 || digits >= 64) {
            ok = false;
            break;
        }
        auto& byte = bytes_[digits / 2];
        // An even digit sets the high nibble and the next one ORs in the low nibble: "a5" gives
        // 0xa0, then 0xa5.
        byte = static_cast<unsigned char>(digits % 2 == 0 ? d << 4 : byte | d);
        ++digits;
    }
    OPENSSL_cleanse(text, sizeof text);
    if (!ok || digits != 64) {
        // A rejected file leaves an all-zero key rather than a partly filled one.
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
        why = "the key file must hold 64 hexadecimal digits";
        return false;
    }
    return true;
}

// "$$" passes this check, but its empty payload is then refused by OpenCredential's size check.
bool IsStoredForm(std::string_view value) {
    return value.size() >= 2 && value.front() == '$' && value.back() == '$';
}

// Raw layout: nonce (12) | ciphertext | tag (16). At least 28 bytes are needed, and at most 28 +
// 63 = 91. GCM's ciphertext is as long as the clear text, so text_size fits an int.
// EVP_DecryptFinal_ex checks the tag, so a wrong key, a changed byte or a different
// associated-data string all end in nullopt.
std::optional<std::string> OpenCredential(std::string_view stored, const CredentialKey& key) {
    if (!IsStoredForm(stored))
        return std::nullopt;
    auto raw = FromBase64Url(stored.substr(1, stored.size() - 2));
    if (!raw || raw->size() < kNonce + kTag || raw->size() - kNonce - kTag > kMaxCredential)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    const int text_size = static_cast<int>(raw->size() - kNonce - kTag);
    Cipher ctx(EVP_CIPHER_CTX_new());
    std::string clear(static_cast<std::size_t>(text_size), '\0');
    int len = 0;
    int final_len = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.Bytes().data(), bytes) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(kAad.data()),
                          static_cast<int>(kAad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len,
                          bytes + kNonce, text_size) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag,
                            const_cast<unsigned char*>(bytes + kNonce + text_size)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + len,
                            &final_len) == 1;
    OPENSSL_cleanse(raw->data(), raw->size());
    // A clear text with an embedded NUL is refused like a failed decryption, so a returned
    // credential never holds a NUL.
    if (!ok || clear.find('\0') != std::string::npos) {
        OPENSSL_cleanse(clear.data(), clear.size());
        return std::nullopt;
    }
    return clear;
}

// A fresh random nonce per call means sealing the same credential twice gives different stored
// forms, and both open with the key. The nonce, ciphertext and tag are written in place into raw.
// GCM's final step adds no bytes. Failure of the random source or the cipher throws instead of
// returning a form.
std::string SealCredential(std::string_view credential, const CredentialKey& key) {
    unsigned char nonce[kNonce];
    if (RAND_bytes(nonce, sizeof nonce) != 1)
        throw std::runtime_error("no random bytes");
    std::string raw(reinterpret_cast<const char*>(nonce), kNonce);
    raw.resize(kNonce + credential.size() + kTag);
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.Bytes().data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(kAad.data()),
                          static_cast<int>(kAad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out + kNonce, &len,
                          reinterpret_cast<const unsigned char*>(credential.data()),
                          static_cast<int>(credential.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out + kNonce + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                            out + kNonce + credential.size()) == 1;
    if (!ok)
        throw std::runtime_error("the credential could not be sealed");
    return "$" + Base64Url(out, raw.size()) + "$";
}

// The NUL between the two parts keeps pairs apart: TPZID "ab" with "c" and TPZID "a" with "bc"
// hash different messages. The 32-byte MAC encodes to 43 characters. The same key and inputs
// always give the same password, which lets the tool's output and the transport's derived logon
// agree.
std::string DerivePassword(std::string_view configured, std::string_view tpzid,
                           const CredentialKey& key) {
    std::string message(tpzid);
    message.push_back('\0');
    message.append(configured);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_size = 0;
    HMAC(EVP_sha256(), key.Bytes().data(), static_cast<int>(key.Bytes().size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_size);
    OPENSSL_cleanse(message.data(), message.size());
    std::string out = Base64Url(mac, mac_size);
    OPENSSL_cleanse(mac, sizeof mac);
    return out;
}

} // namespace mvr4::server::orcl
