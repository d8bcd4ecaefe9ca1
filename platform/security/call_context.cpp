#include "platform/security/call_context.h"

#include "platform/eventlog/eventlog.h"
#include "platform/text/convert.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace mvr::security {
namespace {

thread_local const CallContext* t_current = nullptr;

// getpw*_r / getgr*_r want a buffer whose size the system suggests; grow it when short.
template <class Lookup> bool WithBuffer(Lookup lookup) {
    std::vector<char> buffer(16 * 1024);
    for (int attempt = 0; attempt < 6; ++attempt) {
        const int rc = lookup(buffer);
        if (rc != ERANGE)
            return rc == 0;
        buffer.resize(buffer.size() * 2);
    }
    return false;
}

struct Account {
    std::string name;
    gid_t gid = 0;
};

// `call(pw, buf, size, found)` is getpwuid_r or getpwnam_r with its key bound.
template <class Call> std::optional<Account> LookUpUser(Call call) {
    passwd pw{};
    passwd* found = nullptr;
    Account account;
    const bool ok = WithBuffer([&](std::vector<char>& buf) {
        const int rc = call(&pw, buf.data(), buf.size(), &found);
        if (rc == 0 && found != nullptr)
            account = Account{pw.pw_name, pw.pw_gid};
        return rc;
    });
    if (!ok || found == nullptr)
        return std::nullopt;
    return account;
}

std::optional<Account> FindUser(uid_t uid) {
    return LookUpUser([uid](passwd* pw, char* buf, std::size_t size, passwd** found) {
        return getpwuid_r(uid, pw, buf, size, found);
    });
}

std::optional<Account> FindUser(const std::string& name) {
    return LookUpUser([&name](passwd* pw, char* buf, std::size_t size, passwd** found) {
        return getpwnam_r(name.c_str(), pw, buf, size, found);
    });
}

std::string GroupNameOf(gid_t gid) {
    group gr{};
    group* found = nullptr;
    std::string name;
    const bool ok = WithBuffer([&](std::vector<char>& buf) {
        const int rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
        if (rc == 0 && found != nullptr)
            name = gr.gr_name;
        return rc;
    });
    return ok && found != nullptr ? name : std::to_string(gid);
}

std::vector<std::u16string> GroupsOf(const Account& account, std::u16string_view domain) {
    int count = 64;
    std::vector<gid_t> gids(static_cast<std::size_t>(count));
    for (int attempt = 0; attempt < 4; ++attempt) {
        int n = count;
        if (getgrouplist(account.name.c_str(), account.gid, gids.data(), &n) >= 0) {
            gids.resize(static_cast<std::size_t>(n));
            break;
        }
        count = n > count ? n : count * 2; // n holds the count needed
        gids.assign(static_cast<std::size_t>(count), 0);
        if (attempt == 3)
            gids.clear();
    }
    std::vector<std::u16string> groups;
    for (const gid_t gid : gids)
        groups.push_back(GroupName(text::FromUtf8(GroupNameOf(gid)), domain));
    return groups;
}

} // namespace

const CallContext* CurrentCallContext() {
    return t_current;
}

ScopedCallContext::ScopedCallContext(CallContext context)
    : context_(std::move(context)), previous_(t_current) {
    t_current = &context_;
}

ScopedCallContext::~ScopedCallContext() {
    t_current = previous_;
}

std::u16string GroupName(std::u16string_view name, std::u16string_view domain) {
    std::u16string out(name);
    out += u'[';
    out += domain;
    out += u']';
    return out;
}

CallContext LocalUserContext(uid_t uid) {
    CallContext context;
    context.domain = text::FromUtf8(eventlog::MachineName());
    const auto account = FindUser(uid);
    if (!account) {
        context.account = text::FromUtf8(std::to_string(uid));
        return context;
    }
    context.account = text::FromUtf8(account->name);
    context.groups = GroupsOf(*account, context.domain);
    return context;
}

CallContext AccountContext(std::u16string_view account, std::u16string_view domain) {
    CallContext context;
    context.account = account;
    context.domain = domain;
    if (const auto found = FindUser(text::ToUtf8(account)))
        context.groups = GroupsOf(*found, domain);
    return context;
}

} // namespace mvr::security
