/*
 * Reads the OMCT settings through a PropertyReader in a fixed order and stops at the first
 * failure, whose result is returned. Reader narrows each value, bounds its length and records only
 * the first failure it meets. Stored-form credentials are decrypted with a key loaded at most once
 * from CredentialKeyFile. A clear password with a TPZID set is replaced by one derived from both
 * and the key. Texts that may hold a credential are wiped with OPENSSL_cleanse before being
 * dropped or replaced.
 */
#include "transports/db/omct_settings.h"

#include "interfaces/gateway_errors.h"
#include "interfaces/mct_text.h"
#include "platform/text/convert.h"
#include "transports/db/credential.h"

#include <cwctype>
#include <memory>
#include <openssl/crypto.h>

namespace mvr4::server::orcl {
namespace {

class Reader {
public:
    Reader(const PropertyReader& read, SettingsFailure& failure) : read_(read), failure_(failure) {}

    // The value narrowed; false (failure filled when `required`) when it cannot be read.
    bool Get(std::u16string_view name, std::string& value, bool required,
             std::size_t limit = kMaxSetting) {
        std::u16string wide;
        const HRESULT hr = read_(name, wide);
        if (FAILED(hr)) {
            if (required)
                Fail(hr, name, u"cannot be read");
            return false;
        }
        value = mvr::NarrowForLine(wide);
        if (value.size() > limit) {
            // The value may be a credential, so it is wiped before the string is cleared.
            OPENSSL_cleanse(value.data(), value.size());
            value.clear();
            Fail(E_INVALIDARG, name, u"is longer than 63 characters");
            return false;
        }
        return true;
    }

    // The key, loaded on first need.
    const CredentialKey* Key(std::u16string_view for_setting) {
        // Only a loaded key is kept; after a failed load the next call tries again.
        if (key_)
            return key_.get();
        std::string path;
        if (!Get(u"CredentialKeyFile", path, true, 4096))
            return nullptr;
        auto key = std::make_unique<CredentialKey>();
        std::string why;
        if (!key->Load(path, why)) {
            // The failure is named after the setting that needed the key, not after
            // CredentialKeyFile.
            Fail(KOV_E_CONFIGURATION, for_setting, mvr::text::Widen(why));
            return nullptr;
        }
        key_ = std::move(key);
        return key_.get();
    }

    // A credential in its stored form replaced by the clear value.
    bool Convert(std::u16string_view name, std::string& value) {
        const CredentialKey* key = Key(name);
        if (!key)
            return false;
        auto clear = OpenCredential(value, *key);
        // The stored form is wiped whether or not it decrypts.
        OPENSSL_cleanse(value.data(), value.size());
        if (!clear) {
            value.clear();
            Fail(KOV_E_CONFIGURATION, name, u"does not decrypt with the credential key");
            return false;
        }
        value = std::move(*clear);
        return true;
    }

    void Fail(HRESULT hr, std::u16string_view name, std::u16string_view why) {
        // The first failure wins; an empty name marks that none has been recorded yet.
        if (failure_.name.empty()) {
            failure_.hr = hr;
            failure_.name = name;
            failure_.why = why;
        }
    }

private:
    const PropertyReader& read_;
    SettingsFailure& failure_;
    std::unique_ptr<CredentialKey> key_;
};

bool StartsWithSpace(std::string_view value) {
    // The cast to unsigned char keeps bytes above 0x7F from being passed as negative values.
    return !value.empty() && std::iswspace(static_cast<unsigned char>(value.front())) != 0;
}

} // namespace

HRESULT ReadOmctSettings(const PropertyReader& read, OmctSettings& out, SettingsFailure& failure) {
    failure = {};
    Reader reader(read, failure);
    // An unreadable TPZID, or one starting with white space, counts as not set.
    if (!reader.Get(u"TPZID", out.tpzid, false) || StartsWithSpace(out.tpzid))
        out.tpzid.clear();
    if (!failure.name.empty())
        return failure.hr; // a TPZID too long to use is an error, not "not set"
    if (!reader.Get(u"OracleTNS", out.tns, true))
        return failure.hr;
    // An unreadable Heartbeat takes the default; one that is too long is an error.
    if (!reader.Get(u"Heartbeat", out.heartbeat, false)) {
        if (!failure.name.empty())
            return failure.hr;
        out.heartbeat = kDefaultHeartbeat;
    }
    // A credential is read up to kMaxStoredSetting, because a stored form may be longer, and only
    // a clear value is then held to kMaxSetting: an 80-character clear user is refused, an
    // 80-character stored form is decrypted.
    if (!reader.Get(u"OracleUser", out.user, true, kMaxStoredSetting))
        return failure.hr;
    if (IsStoredForm(out.user)) {
        if (!reader.Convert(u"OracleUser", out.user))
            return failure.hr;
    } else if (out.user.size() > kMaxSetting) {
        reader.Fail(E_INVALIDARG, u"OracleUser", u"is longer than 63 characters");
        return failure.hr;
    }
    if (!reader.Get(u"OraclePswrd", out.password, true, kMaxStoredSetting))
        return failure.hr;
    if (IsStoredForm(out.password)) {
        if (!reader.Convert(u"OraclePswrd", out.password))
            return failure.hr;
    } else if (out.password.size() > kMaxSetting) {
        reader.Fail(E_INVALIDARG, u"OraclePswrd", u"is longer than 63 characters");
        return failure.hr;
    } else if (!out.tpzid.empty()) {
        const CredentialKey* key = reader.Key(u"OraclePswrd");
        if (!key)
            return failure.hr;
        std::string derived = DerivePassword(out.password, out.tpzid, *key);
        OPENSSL_cleanse(out.password.data(), out.password.size());
        out.password = std::move(derived);
    }
    if (!reader.Get(u"OraclePrefix", out.prefix, true))
        return failure.hr;
    auto statements = BuildStatements(out.prefix);
    if (!statements) {
        reader.Fail(E_INVALIDARG, u"OraclePrefix", u"does not make procedure names");
        return failure.hr;
    }
    out.statements = std::move(*statements);
    return S_OK;
}

} // namespace mvr4::server::orcl
