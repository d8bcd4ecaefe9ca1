// OpenConnection over the scripted client: settings, credentials, the logon attempts, the
// statements, and the accessors.
#include "interfaces/gateway_errors.h"
#include "interfaces/mct_results.h"
#include "omct_fixture.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/convert.h"
#include "tests/support/temp_dir.h"
#include "transports/db/credential.h"
#include "transports/db/oracle_module.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>

namespace omct_test {
namespace {

using mvr4::server::orcl::CredentialKey;

// Adds to the OmctTest fixture a temporary directory with a key file, loaded into key_, so cases
// can store credentials sealed with the same key the transport reads through CredentialKeyFile.
class OmctOpenTest : public OmctTest {
protected:
    void SetUp() override {
        OmctTest::SetUp();
        // The credential tests call SetUp again for each case, and emplace then replaces the
        // previous directory with a fresh one.
        temp_.emplace("omct");
        dir_ = temp_->Path();
        key_path_ = (dir_ / "omct.key").string();
        { std::ofstream(key_path_) << std::string(64, 'a') << "\n"; }
        ::chmod(key_path_.c_str(), 0600);
        // Load has to succeed here. The mode was narrowed to owner-only first because
        // AKeyFileOthersCanReadIsRefused shows that mode 0644 is refused.
        std::string why;
        ASSERT_TRUE(key_.Load(key_path_, why)) << why;
    }
    void TearDown() override {
        OmctTest::TearDown();
        // The directory, and the key file in it, are removed only after the base fixture's
        // teardown has run.
        temp_.reset();
    }
    // Seals the clear text with key_ and widens it to UTF-16, the form in which the fake sink
    // hands settings to the transport.
    std::u16string Sealed(std::string_view clear) {
        return mvr::text::Widen(mvr4::server::orcl::SealCredential(clear, key_));
    }

    std::optional<mvr::test::TempDir> temp_;
    std::filesystem::path dir_;
    std::string key_path_;
    CredentialKey key_;
};

TEST_F(OmctOpenTest, OpensWithTheStatementsOfThePrefixAndReportsTheConnect) {
    // The prefix is glued straight onto each procedure name, so "pkg_" turns init_session_sp into
    // pkg_init_session_sp.
    sink_->settings[u"OraclePrefix"] = u"pkg_";
    ASSERT_EQ(Open(2), S_OK);
    const auto connects = sink_->Calls("connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].hr, S_OK);
    // Exactly one session start, for the connection passed to Open: 2 arrives as the 32-bit first
    // parameter.
    const auto inits = db_->CallsWith("init_session");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].sql, "CALL pkg_init_session_sp($1)");
    EXPECT_EQ(std::get<std::int32_t>(inits[0].params.at(0)), 2);
    // The poll statement is waited for rather than checked at once. Only the connection is bound,
    // to $1, and NULL is written into the text.
    ASSERT_TRUE(db_->WaitFor([](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(), [](const ScriptedCall& c) {
            return c.sql == "CALL pkg_get_ctci_messages_sp($1, NULL)";
        });
    }));
    // TNS is a service name, never connection text; one PUT and one GET connection.
    const auto params = db_->Connects();
    // Each open makes two logons; only the first is inspected. It carries the TNS value as the
    // service and has an empty host.
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].service, "exchange");
    EXPECT_EQ(params[0].user, "kov");
    EXPECT_EQ(params[0].password, "pw");
    EXPECT_TRUE(params[0].host.empty());
    // Settings asked in order; put_property never used; uldTimeout leaves Timeout alone.
    std::vector<std::u16string> asked;
    for (const auto& g : sink_->Calls("get"))
        asked.push_back(g.text);
    // The list must match exactly, so an added, dropped or reordered lookup fails here.
    EXPECT_EQ(asked, (std::vector<std::u16string>{u"TPZID", u"OracleTNS", u"Heartbeat",
                                                  u"OracleUser", u"OraclePswrd", u"OraclePrefix"}));
    EXPECT_TRUE(sink_->Calls("put").empty());
    LONG timeout = 0;
    ASSERT_EQ(transport_->get_Timeout(&timeout), S_OK);
    // timeout_ms_ comes from the base fixture and is expected raised to at least 101. For example,
    // 50 reads back as 101 and 200 as 200.
    EXPECT_EQ(timeout, 101 > timeout_ms_ ? 101 : timeout_ms_);
}

// Each case removes one setting or gives it an unusable value. The open must then fail before any
// logon, with one error report naming the setting, no connect, and a transport in ERROR_STATE that
// refuses sends.
TEST_F(OmctOpenTest, SettingsThatCannotBeUsedFailTheOpenWithTheSettingsName) {
    struct Case {
        const char16_t* name;
        std::optional<std::u16string> value; // nullopt: removed
        HRESULT hr;
        // Left null when the error names the case's own setting.
        const char16_t* reported = nullptr; // the name NetError carries, when another
    };
    // Removed settings give ERROR_FILE_NOT_FOUND. A prefix that is not a plain name (statement
    // text, a leading digit, a doubled dot) and a 64-character TNS give E_INVALIDARG.
    const Case cases[] = {
        {u"OracleTNS", std::nullopt, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {u"OracleUser", std::nullopt, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {u"OraclePswrd", std::nullopt, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {u"OraclePrefix", std::nullopt, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {u"OraclePrefix", u"x; DROP TABLE ctci_inbox; --", E_INVALIDARG},
        {u"OraclePrefix", u"1x", E_INVALIDARG},
        {u"OraclePrefix", u"a..", E_INVALIDARG},
        {u"OracleTNS", std::u16string(64, u'x'), E_INVALIDARG},
        // A stored form that does not decrypt fails the open: no logon follows.
        {u"OraclePswrd", u"$notsealed$", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
         u"CredentialKeyFile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(mvr::text::Narrow(c.name));
        // Each case gets a fresh scripted database and sink, then the whole fixture setup again,
        // so nothing from the previous case is seen. The TearDown at the end of the loop pairs
        // with it.
        db_ = mvr::db::ScriptedDatabase::Make();
        sink_ = FakeSink::Create();
        SetUp();
        if (c.value)
            sink_->settings[c.name] = *c.value;
        else
            sink_->settings.erase(c.name);
        EXPECT_EQ(Open(), c.hr);
        const auto errors = sink_->Calls("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].hr, c.hr);
        EXPECT_EQ(errors[0].text, c.reported ? c.reported : c.name);
        EXPECT_TRUE(sink_->Calls("connect").empty());
        EXPECT_TRUE(db_->Connects().empty());
        EXPECT_EQ(transport_->State(), ERROR_STATE);
        EXPECT_EQ(transport_->SendControlMessage(mvr::Bstr(u"x").Get()), MCT_E_NOT_READY);
        TearDown();
    }
}

// Each case sets the user, the password and TPZID, with or without a key file, and checks either
// the logon or the refusal. In every case no clear value shows up in traces or errors.
TEST_F(OmctOpenTest, CredentialsAreDecryptedOrDerivedWithTheKeyFile) {
    struct Case {
        std::u16string user, password, tpzid;
        bool with_key;
        std::string logon_user, logon_password; // empty user: the open fails
    };
    // The password expected for the plain "pw" with TPZID T1: the fixture key run through
    // DerivePassword.
    const std::string derived = mvr4::server::orcl::DerivePassword("pw", "T1", key_);
    // Sealed values are decrypted, and a plain password with TPZID set is derived. " T1" counts as
    // unset, so "pw" is used as given. Without a key file, both forms are refused.
    const Case cases[] = {
        {Sealed("kovuser"), Sealed("secret"), u"", true, "kovuser", "secret"},
        {u"kov", u"pw", u"T1", true, "kov", derived},
        {u"kov", u"pw", u" T1", true, "kov", "pw"}, // a blank first character: not set
        {u"kov", Sealed("secret"), u"T1", true, "kov", "secret"},
        {u"kov", u"pw", u"T1", false, "", ""},                     // no key file: refused
        {u"kov", Sealed("secret"), u"", false, "", ""},            // likewise
        {u"kov", u"$" + Sealed("x").substr(2), u"", true, "", ""}, // damaged form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(mvr::text::Narrow(c.user + u"/" + c.password + u"/" + c.tpzid));
        db_ = mvr::db::ScriptedDatabase::Make();
        sink_ = FakeSink::Create();
        // Only the base setup runs here, so key_path_ and key_ stay the ones derived was computed
        // with.
        OmctTest::SetUp();
        sink_->settings[u"OracleUser"] = c.user;
        sink_->settings[u"OraclePswrd"] = c.password;
        sink_->settings[u"TPZID"] = c.tpzid;
        if (c.with_key)
            sink_->settings[u"CredentialKeyFile"] = mvr::text::Widen(key_path_);
        const HRESULT hr = Open();
        // Failing cases fix neither the exact HRESULT, only that no logon and no connect report
        // happened.
        if (c.logon_user.empty()) {
            EXPECT_TRUE(FAILED(hr));
            EXPECT_TRUE(db_->Connects().empty());
            EXPECT_TRUE(sink_->Calls("connect").empty());
        } else {
            ASSERT_EQ(hr, S_OK) << sink_->Traces();
            ASSERT_FALSE(db_->Connects().empty());
            EXPECT_EQ(db_->Connects()[0].user, c.logon_user);
            EXPECT_EQ(db_->Connects()[0].password, c.logon_password);
        }
        // No credential in clear reaches a trace or an error.
        std::string reported = sink_->Traces();
        for (const auto& e : sink_->Calls("error"))
            reported += mvr::text::Narrow(e.text);
        EXPECT_EQ(reported.find("secret"), std::string::npos);
        EXPECT_EQ(reported.find("kovuser"), std::string::npos);
        OmctTest::TearDown();
    }
}

// Widening the key file to 0644 makes Load refuse it, and a relative path is refused too.
TEST_F(OmctOpenTest, AKeyFileOthersCanReadIsRefused) {
    ::chmod(key_path_.c_str(), 0644);
    CredentialKey key;
    std::string why;
    EXPECT_FALSE(key.Load(key_path_, why));
    EXPECT_FALSE(key.Load("relative.key", why));
}

// Every logon throws, so the open makes ten attempts and fails with DISP_E_EXCEPTION. The trace
// keeps the message but masks the user name in it with eight asterisks.
TEST_F(OmctOpenTest, TenAttachAttemptsThenTheOpenFailsWithoutAConnect) {
    db_->OnConnect(
        [](const mvr::db::ConnectParams&, int) { throw mvr::db::DbError("no logon for kov"); });
    EXPECT_EQ(Open(), DISP_E_EXCEPTION);
    EXPECT_EQ(db_->Connects().size(), 10u);
    EXPECT_TRUE(sink_->Calls("connect").empty());
    EXPECT_NE(sink_->Traces().find("[OTL Initialization error <no logon for ********>]"),
              std::string::npos);
}

// A session start that throws ends the open after one try, followed by one ROLLBACK. The database
// message is copied into the trace.
TEST_F(OmctOpenTest, AFailedSessionStartIsNotRetried) {
    db_->OnExecute([](const ScriptedCall& call) -> std::vector<mvr::db::Row> {
        if (call.sql.find("init_session") != std::string::npos)
            throw mvr::db::DbError("no such connection");
        return {};
    });
    EXPECT_EQ(Open(), DISP_E_EXCEPTION);
    EXPECT_EQ(db_->CallsWith("init_session").size(), 1u);
    EXPECT_EQ(db_->CallsWith("ROLLBACK").size(), 1u);
    EXPECT_TRUE(sink_->Calls("connect").empty());
    EXPECT_NE(sink_->Traces().find("[DB Initialization error <no such connection>]"),
              std::string::npos);
}

TEST_F(OmctOpenTest, AccessorsAndSendsOutsideTheirBounds) {
    // A transport made directly, so its timeout still reads as the default of 5000.
    transport_ = COMCT::Create([db = db_] { return db->NewClient(); });
    LONG timeout = 0;
    EXPECT_EQ(transport_->get_Timeout(nullptr), E_POINTER);
    ASSERT_EQ(transport_->get_Timeout(&timeout), S_OK);
    EXPECT_EQ(timeout, 5000);
    // 100 is refused and 101 accepted. The later OpenConnection with 1000 leaves the timeout at
    // 101.
    EXPECT_EQ(transport_->put_Timeout(100), E_INVALIDARG);
    EXPECT_EQ(transport_->put_Timeout(101), S_OK);
    // Not open: nothing would carry a text.
    EXPECT_EQ(transport_->SendDataMessage(mvr::Bstr(u"MB").Get()), MCT_E_NOT_READY);
    ASSERT_EQ(transport_->OpenConnection(1, static_cast<IMCTService*>(sink_.Get()), 1000), S_OK);
    ASSERT_EQ(transport_->get_Timeout(&timeout), S_OK);
    EXPECT_EQ(timeout, 101);
    // 32765 characters is accepted; one more gives KOV_E_BAD_ARGUMENT.
    const std::u16string longest(32765, u'x');
    EXPECT_EQ(transport_->SendDataMessage(mvr::Bstr(std::u16string_view(longest)).Get()), S_OK);
    const std::u16string too_long(32766, u'x');
    EXPECT_EQ(transport_->SendDataMessage(mvr::Bstr(std::u16string_view(too_long)).Get()),
              KOV_E_BAD_ARGUMENT);
    // A LOGIN's password never reaches a trace.
    EXPECT_EQ(transport_->SendControlMessage(mvr::Bstr(u"00014071234pa55word").Get()), S_OK);
    EXPECT_EQ(sink_->Traces().find("pa55word"), std::string::npos);
    EXPECT_NE(sink_->Traces().find("[00014071234********]"), std::string::npos);
    // A second open closes the first line and starts anew.
    ASSERT_EQ(transport_->OpenConnection(1, static_cast<IMCTService*>(sink_.Get()), 1000), S_OK);
    // Reopening gives a second connect report. Clients() reaching 4 means two clients per open.
    EXPECT_EQ(sink_->Calls("connect").size(), 2u);
    EXPECT_EQ(db_->Clients(), 4);
}

// Operators find what the transport's module reports under the transport's own source.
TEST(OmctModuleTest, EntriesCarryTheSourceKovOmct) {
    // The temporary environment supplies a registry and an event log. After Initialize, the one
    // Error call must appear as exactly one entry under KOV_OMCT.
    const mvr::test::TempDir dir("omct-module", mvr::test::TempEnv::RegistryAndEventLog);
    auto& module = mvr4::server::orcl::OracleModule();
    module.Initialize();
    module.Error(E_FAIL, u"a report");
    const auto entries = mvr::eventlog::ReadEntries(dir.EventLog());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "KOV_OMCT");
}

} // namespace
} // namespace omct_test
