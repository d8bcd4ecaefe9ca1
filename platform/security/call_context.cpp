#include "platform/security/call_context.h"

#include "platform/eventlog/eventlog.h"
#include "platform/text/convert.h"

#include <cerrno>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace mvr::security {
namespace {

thread_local const CallContext* t_current = nullptr;

// The answers of getpw*_r / getgr*_r that mean "no such entry" rather than a failure to
// read the database (some systems give an errno for a missing entry).
bool NotFound(int rc) {
    return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM;
}

// 0 when this process could take a descriptor now, else the errno why not.
int DescriptorFree() {
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

// `lookup()` answers 0 with `found` set, 0 without (no such entry), or an errno. A
// database module that cannot be read (no descriptor left for its file or socket) may
// end as "no such entry" when a later module of nsswitch.conf answers for it (systemd's
// does, once loaded), so that answer is taken only from a lookup made again with a
// descriptor free just before it and still after it.
template <class Lookup> int Confirmed(Lookup lookup, const bool& found) {
    const int rc = lookup();
    if (rc != 0 || found)
        return rc;
    if (const int error = DescriptorFree(); error != 0)
        return error;
    if (const int again = lookup(); again != 0 || found)
        return again;
    return DescriptorFree();
}

// getpw*_r / getgr*_r want a buffer whose size the system suggests; grow it when short.
// The lookup's own answer: 0, or the errno it failed with.
template <class Lookup> int WithBuffer(Lookup lookup) {
    std::vector<char> buffer(16 * 1024);
    for (int attempt = 0; attempt < 6; ++attempt) {
        const int rc = lookup(buffer);
        if (rc != ERANGE)
            return rc;
        buffer.resize(buffer.size() * 2);
    }
    return ERANGE;
}

struct Account {
    std::string name;
    gid_t gid = 0;
};

// `call(pw, buf, size, found)` is getpwuid_r or getpwnam_r with its key bound. 0 with the
// account, or with none when the database does not know it; else the errno.
template <class Call> int LookUpUser(Call call, std::optional<Account>& out) {
    bool known = false;
    auto lookup = [&] {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = WithBuffer([&](std::vector<char>& buf) {
            const int r = call(&pw, buf.data(), buf.size(), &found);
            if (r == 0 && found != nullptr)
                out = Account{pw.pw_name, pw.pw_gid};
            return r;
        });
        known = out.has_value();
        return NotFound(rc) ? 0 : rc;
    };
    return Confirmed(lookup, known);
}

int FindUser(uid_t uid, std::optional<Account>& out) {
    return LookUpUser([uid](passwd* pw, char* buf, std::size_t size,
                            passwd** found) { return getpwuid_r(uid, pw, buf, size, found); },
                      out);
}

int FindUser(const std::string& name, std::optional<Account>& out) {
    return LookUpUser(
        [&name](passwd* pw, char* buf, std::size_t size, passwd** found) {
            return getpwnam_r(name.c_str(), pw, buf, size, found);
        },
        out);
}

// A group's name (its number when the database does not know it); else the errno.
int GroupNameOf(gid_t gid, std::string& name) {
    bool known = false;
    auto lookup = [&] {
        group gr{};
        group* found = nullptr;
        const int rc = WithBuffer([&](std::vector<char>& buf) {
            const int r = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
            if (r == 0 && found != nullptr) {
                name = gr.gr_name;
                known = true;
            }
            return r;
        });
        return NotFound(rc) ? 0 : rc;
    };
    name = std::to_string(gid);
    return Confirmed(lookup, known);
}

// The errno values by which getgrouplist, which answers with the primary group alone when
// it cannot read the database, tells that it could not.
bool DatabaseUnreadable(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO;
}

int GroupIdsOf(const Account& account, std::vector<gid_t>& gids) {
    int count = 64;
    gids.assign(static_cast<std::size_t>(count), 0);
    for (int attempt = 0; attempt < 4; ++attempt) {
        int n = count;
        errno = 0;
        const int rc = getgrouplist(account.name.c_str(), account.gid, gids.data(), &n);
        if (DatabaseUnreadable(errno))
            return errno;
        if (rc >= 0) {
            gids.resize(static_cast<std::size_t>(n));
            return 0;
        }
        count = n > count ? n : count * 2; // n holds the count needed
        gids.assign(static_cast<std::size_t>(count), 0);
    }
    gids.clear();
    return 0;
}

int GroupsOf(const Account& account, std::u16string_view domain,
             std::vector<std::u16string>& groups) {
    std::vector<gid_t> gids;
    if (const int rc = GroupIdsOf(account, gids); rc != 0)
        return rc;
    for (const gid_t gid : gids) {
        std::string name;
        if (const int rc = GroupNameOf(gid, name); rc != 0)
            return rc;
        groups.push_back(GroupName(text::FromUtf8(name), domain));
    }
    return 0;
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

int LocalUserContext(uid_t uid, CallContext& context) {
    context.domain = text::FromUtf8(eventlog::MachineName());
    context.groups.clear();
    std::optional<Account> account;
    if (const int rc = FindUser(uid, account); rc != 0)
        return rc;
    if (!account) {
        context.account = text::FromUtf8(std::to_string(uid));
        return 0;
    }
    context.account = text::FromUtf8(account->name);
    return GroupsOf(*account, context.domain, context.groups);
}

int AccountContext(std::u16string_view account, std::u16string_view domain, CallContext& context) {
    context.account = account;
    context.domain = domain;
    context.groups.clear();
    std::optional<Account> found;
    if (const int rc = FindUser(text::ToUtf8(account), found); rc != 0 || !found)
        return rc;
    return GroupsOf(*found, domain, context.groups);
}

} // namespace mvr::security
