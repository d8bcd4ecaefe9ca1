#include "platform/eventlog/eventlog.h"
#include "platform/security/alert.h"
#include "platform/security/call_context.h"
#include "platform/text/convert.h"
#include "tests/support/no_descriptors.h"
#include "tests/support/temp_dir_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using mvr::security::CallContext;
using mvr::security::CurrentCallContext;
using mvr::security::ScopedCallContext;

TEST(CallContextTest, ScopedPerThreadAndNested) {
    EXPECT_EQ(CurrentCallContext(), nullptr);
    {
        ScopedCallContext outer(CallContext{u"broker", u"GW", {u"Brokers[GW]"}, 6, u"client1"});
        ASSERT_NE(CurrentCallContext(), nullptr);
        EXPECT_EQ(CurrentCallContext()->account, u"broker");
        std::thread other([] { EXPECT_EQ(CurrentCallContext(), nullptr); });
        other.join();
        {
            ScopedCallContext inner(CallContext{u"admin", u"GW", {}, 2, u"client2"});
            EXPECT_EQ(CurrentCallContext()->account, u"admin");
            EXPECT_EQ(CurrentCallContext()->authn_level, RPC_C_AUTHN_LEVEL_CONNECT);
        }
        EXPECT_EQ(CurrentCallContext()->account, u"broker");
        const SID sid = CurrentCallContext()->Sid();
        EXPECT_TRUE(IsValidSid(&sid));
        EXPECT_EQ(sid.domain, u"GW");
    }
    EXPECT_EQ(CurrentCallContext(), nullptr);
}

TEST(CallContextTest, LocalUserFromTheUserDatabase) {
    const passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    CallContext context;
    ASSERT_EQ(mvr::security::LocalUserContext(getuid(), context), 0);
    EXPECT_EQ(mvr::text::ToUtf8(context.account), me->pw_name);
    const std::u16string machine = mvr::text::FromUtf8(mvr::eventlog::MachineName());
    EXPECT_EQ(context.domain, machine);
    ASSERT_FALSE(context.groups.empty());
    for (const auto& group : context.groups)
        EXPECT_TRUE(group.ends_with(u"[" + machine + u"]")) << mvr::text::ToUtf8(group);
}

TEST(CallContextTest, CertificateAccountGroups) {
    CallContext root;
    ASSERT_EQ(mvr::security::AccountContext(u"root", u"CORP", root), 0);
    EXPECT_NE(std::find(root.groups.begin(), root.groups.end(), u"root[CORP]"), root.groups.end());
    CallContext unknown;
    EXPECT_EQ(mvr::security::AccountContext(u"no-such-account-x9", u"CORP", unknown), 0);
    EXPECT_EQ(unknown.account, u"no-such-account-x9");
    EXPECT_TRUE(unknown.groups.empty());
    CallContext unknown_uid;
    EXPECT_EQ(mvr::security::LocalUserContext(4012345678u, unknown_uid), 0);
    EXPECT_EQ(unknown_uid.account, u"4012345678");
}

// A user database that cannot be read (no descriptor left to open it) is a failure with
// its cause, never a user without groups; with a descriptor back, the lookup succeeds.
TEST(CallContextTest, AnUnreadableUserDatabaseIsAFailure) {
    CallContext context;
    {
        mvr::test::NoDescriptorsLeft exhausted;
        EXPECT_EQ(mvr::security::LocalUserContext(0, context), EMFILE);
        EXPECT_EQ(mvr::security::AccountContext(u"root", u"CORP", context), EMFILE);
    }
    ASSERT_EQ(mvr::security::LocalUserContext(0, context), 0);
    EXPECT_EQ(context.account, u"root");
    EXPECT_FALSE(context.groups.empty());
}

// Once a lookup has loaded every module of the user database, a module listed after the
// files may answer "no such user" for a database that could not be read (systemd's does,
// for all but the users it makes up): with no descriptor left, a user of the files is a
// failure, never a user named by its number; with one back, it is itself.
TEST(CallContextTest, AUserIsNeverNamedByItsNumberWhileTheDatabaseCannotBeRead) {
    std::optional<std::pair<uid_t, std::string>> user;
    setpwent();
    while (const passwd* pw = getpwent())
        if (pw->pw_uid != 0 && pw->pw_uid != 65534) {
            user.emplace(pw->pw_uid, pw->pw_name);
            break;
        }
    endpwent();
    if (!user)
        GTEST_SKIP() << "no user other than root and nobody in the user database";
    CallContext context;
    ASSERT_EQ(mvr::security::LocalUserContext(0, context), 0); // every module loaded
    int exhausted_rc = 0;
    {
        mvr::test::NoDescriptorsLeft exhausted;
        exhausted_rc = mvr::security::LocalUserContext(user->first, context);
    }
    EXPECT_EQ(exhausted_rc, EMFILE) << mvr::text::ToUtf8(context.account);
    ASSERT_EQ(mvr::security::LocalUserContext(user->first, context), 0);
    EXPECT_EQ(mvr::text::ToUtf8(context.account), user->second);
}

class AlertTest : public mvr::test::TempDirTest {};

// The administrator alert as the gateway builds it: code 3299, nine strings, eight empty.
std::vector<BYTE> AdminAlert(std::u16string_view text) {
    std::vector<BYTE> buffer(24 + 2 * (text.size() + 1), 0);
    const ADMIN_OTHER_INFO header{ALERT_ADMIN_EVENT_ERRCODE, 9};
    std::memcpy(buffer.data(), &header, sizeof header);
    std::memcpy(buffer.data() + 24, text.data(), text.size() * 2);
    return buffer;
}

TEST_F(AlertTest, AdminAlertReachesTheFile) {
    const std::u16string text =
        u"THE SYSTEM IS UNDER ATTACK (User is not in broker group)- Hacker: [GW01/mallory]";
    const auto buffer = AdminAlert(text);
    EXPECT_EQ(
        NetAlertRaiseEx(u"ADMIN", buffer.data(), static_cast<DWORD>(buffer.size()), u"KOV_Service"),
        NERR_Success);
    const auto entries = mvr::eventlog::ReadEntries(event_log_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "KOV_Service");
    EXPECT_EQ(entries[0].type, "ALERT");
    EXPECT_EQ(entries[0].event_id, 3299u);
    EXPECT_EQ(entries[0].text, mvr::text::ToUtf8(text));
}

TEST_F(AlertTest, MalformedAlertsAreRefused) {
    auto buffer = AdminAlert(u"text");
    EXPECT_EQ(NetAlertRaiseEx(u"ADMIN", buffer.data(), static_cast<DWORD>(buffer.size() - 2), u"S"),
              ERROR_INVALID_PARAMETER); // the last string runs past the end
    EXPECT_EQ(NetAlertRaiseEx(u"ADMIN", buffer.data(), 4, u"S"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(NetAlertRaiseEx(u"USER", buffer.data(), static_cast<DWORD>(buffer.size()), u"S"),
              ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(mvr::eventlog::ReadEntries(event_log_).empty());
}

} // namespace
