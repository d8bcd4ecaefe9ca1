/*
 * Helpers for tests that run broker_test_server as a child process. They write its service and RPC
 * settings into the test's registry, and for TLS build a throw-away PKI with the openssl command.
 * They then start the process, wait for its "ready" line and point the client key "gw" at the
 * chosen endpoint. Clients are activated remotely on "gw" and register with a ClientSink that
 * keeps each callback as a text line. Tests then read the server's call log and event log.
 * StartGateway must run before Broker or Admin, and TearDown stops the process with SIGTERM and
 * expects exit code 0.
 */
#include "tests/gateway/service/broker/gateway_fixture.h"

#include "gateway/remote/remote.h"
#include "interfaces/classes.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/rpc/rpc.h"
#include "platform/text/convert.h"
#include "tests/gateway/service/broker/recording_service.h"
#include "tests/support/binaries.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace mvr4::server::test {
namespace {

using namespace std::chrono_literals;
// Settings key for the server's RPC side; StartGateway passes its name to the server as the first
// argument.
constexpr char16_t kRpcKey[] = u"Software\\Test\\Rpc";
// Client settings for the server name "gw", which ActivateOnGw asks for.
constexpr char16_t kClientKey[] = u"Software\\MVR\\Rpc\\Servers\\gw";
// Client call timeout, twice the 20000 ms CallTimeout that StartGateway gives the server.
constexpr DWORD kCallTimeoutMs = 40000;

// Creates the key under HKEY_LOCAL_MACHINE, or opens it if it exists, then writes each string and
// DWORD value. A failing ASSERT marks the test failed but returns only from this helper.
void SetValues(const std::u16string& key,
               const std::vector<std::pair<std::u16string, std::string>>& texts,
               const std::vector<std::pair<std::u16string, DWORD>>& numbers) {
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    // Closes the key on every return path, including the early returns of a failed ASSERT.
    mvr::registry::UniqueKey owner(raw);
    for (const auto& [name, text] : texts)
        ASSERT_EQ(mvr::registry::SetStringValue(raw, name.c_str(), mvr::text::FromUtf8(text)),
                  ERROR_SUCCESS);
    for (const auto& [name, number] : numbers)
        ASSERT_EQ(mvr::registry::SetDWORDValue(raw, name.c_str(), number), ERROR_SUCCESS);
}

// Runs openssl with `args`, capturing stdout and stderr, and waits at most 60 s; true only when
// the run reports success.
bool Openssl(const std::vector<std::string>& args) {
    mvr::process::Options options;
    options.argv = {"openssl"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.capture_output = true;
    options.capture_error = true;
    options.timeout = 60s;
    return mvr::process::Run(options).ok();
}

// A CA, the server's certificate for "localhost" and the client's for this user on
// client.test.
bool MakePki(const mvr::test::TempDir& dir) {
    const auto key = [&](const std::string& name) { return dir.File(name + ".key"); };
    const auto crt = [&](const std::string& name) { return dir.File(name + ".crt"); };
    // Each request makes a fresh prime256v1 key, and -nodes leaves it unencrypted so the server
    // and client can load it without a passphrase.
    const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes"};
    auto request = [&](std::vector<std::string> args) {
        std::vector<std::string> all{"req"};
        all.insert(all.end(), ec.begin(), ec.end());
        all.insert(all.end(), args.begin(), args.end());
        return Openssl(all);
    };
    // Writes the subjectAltName extension file, makes a CSR with the given CN, then signs it with
    // the CA for 2 days. The && chain stops at the first failing openssl run.
    auto issue = [&](const std::string& name, const std::string& cn, const std::string& dns) {
        std::ofstream(dir.File(name + ".ext")) << "subjectAltName=DNS:" << dns << "\n";
        return request(
                   {"-subj", "/CN=" + cn, "-keyout", key(name), "-out", dir.File(name + ".csr")}) &&
               Openssl({"x509", "-req", "-in", dir.File(name + ".csr"), "-CA", crt("ca"), "-CAkey",
                        key("ca"), "-CAcreateserial", "-days", "2", "-extfile",
                        dir.File(name + ".ext"), "-out", crt(name)});
    };
    // The CA is made first because issue() signs with ca.crt and ca.key.
    return request({"-x509", "-days", "2", "-subj", "/CN=ca", "-keyout", key("ca"), "-out",
                    crt("ca")}) &&
           issue("server", "localhost", "localhost") && issue("client", UserName(), "client.test");
}

} // namespace

std::string UserName() {
    const passwd* pw = getpwuid(getuid());
    // Falls back to the numeric uid when the user has no passwd entry.
    return pw ? pw->pw_name : std::to_string(getuid());
}

std::string PrimaryGroup() {
    const group* gr = getgrgid(getgid());
    // Falls back to the numeric gid when the group has no entry.
    return gr ? gr->gr_name : std::to_string(getgid());
}

std::string ShortMachineName() {
    const std::string machine = mvr::eventlog::MachineName();
    // Keeps the text before the first '.', so "host.example" gives "host". With no dot, find gives
    // npos and substr returns the whole name.
    return machine.substr(0, machine.find('.'));
}

std::string Hex(HRESULT hr) {
    char buf[16];
    // Eight upper-case hex digits of the bit pattern, e.g. 0x80004005 gives "80004005".
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
    return buf;
}

HRESULT ClientSink::NewCTCIMessage(LONG connection, BSTR text, ULONG id, ULONGLONG, ULONGLONG) {
    std::lock_guard lock(mutex_);
    // Recorded as "ctci <connection> <text> <id>"; the notify wakes any Await.
    seen_.push_back("ctci " + std::to_string(connection) + " " +
                    mvr::text::ToUtf8(mvr::BstrView(text)) + " " + std::to_string(id));
    cv_.notify_all();
    return S_OK;
}

HRESULT ClientSink::NewKOVMessage(BSTR text) {
    std::lock_guard lock(mutex_);
    // Recorded as "kov [<text>]".
    seen_.push_back("kov [" + mvr::text::ToUtf8(mvr::BstrView(text)) + "]");
    cv_.notify_all();
    return S_OK;
}

bool ClientSink::Await(const std::string& text) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any waiting, so a line that arrived earlier counts. Only an
    // exact whole-line match counts, and the wait gives up with false after 20 s.
    return cv_.wait_for(lock, 20s, [&] {
        for (const auto& s : seen_)
            if (s == text)
                return true;
        return false;
    });
}

ErrorText TakeError() {
    ErrorText out;
    mvr::ComPtr<IErrorInfo> info;
    // GetErrorInfo hands over and clears the thread's error object; with none set (S_FALSE), all
    // fields stay empty.
    if (GetErrorInfo(0, info.Put()) != S_OK || !info)
        return out;
    mvr::Bstr source;
    mvr::Bstr description;
    info->GetSource(source.Put());
    info->GetDescription(description.Put());
    info->GetGUID(&out.iid);
    out.source = mvr::text::ToUtf8(source.View());
    out.description = mvr::text::ToUtf8(description.View());
    return out;
}

void GatewayTest::SetUpTestSuite() {
    // Registers the remote interface proxies once for the suite, before any test activates an
    // object.
    remote::RegisterRemoteInterfaces();
}

void GatewayTest::TearDown() {
    // Only a started gateway is signalled; a test that failed before StartGateway leaves gateway_
    // null.
    if (gateway_) {
        gateway_->Signal(SIGTERM);
        EXPECT_EQ(gateway_->Wait(std::chrono::seconds(30)), 0);
    }
}

void GatewayTest::SetServiceText(const std::u16string& name, const std::string& text) {
    SetValues(kServiceKey, {{name, text}}, {});
}

void GatewayTest::SetServiceNumber(const std::u16string& name, DWORD value) {
    SetValues(kServiceKey, {}, {{name, value}});
}

std::string GatewayTest::ServiceText(const std::u16string& name) {
    HKEY raw = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &raw) != ERROR_SUCCESS)
        return "<no key>";
    mvr::registry::UniqueKey owner(raw);
    char16_t buffer[4096];
    ULONG chars = 4096;
    if (mvr::registry::QueryStringValue(raw, name.c_str(), buffer, &chars) != ERROR_SUCCESS)
        return "<none>";
    // chars comes back counting the terminating null, so one is dropped; zero gives an empty
    // string.
    return mvr::text::ToUtf8(std::u16string_view(buffer, chars > 0 ? chars - 1 : 0));
}

DWORD GatewayTest::ServiceNumber(const std::u16string& name) {
    HKEY raw = nullptr;
    // 0xFFFFFFFF is what a caller sees when the key cannot be opened.
    DWORD value = 0xFFFFFFFF;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &raw) != ERROR_SUCCESS)
        return value;
    mvr::registry::UniqueKey owner(raw);
    mvr::registry::QueryDWORDValue(raw, name.c_str(), value);
    return value;
}

void GatewayTest::ConfigureClients(Endpoint endpoint) {
    // TLS callers are expected in TESTDOM, the Domain that StartGateway writes for the server; the
    // other endpoints use the machine name.
    domain_ = endpoint == Endpoint::tls ? "TESTDOM" : mvr::eventlog::MachineName();
    const std::string me = ShortMachineName();
    // Entries are "machine:slot" pairs separated by ';'. RecordingBook files each under the slot
    // named by its last character, so this machine's name gets slot '1'.
    SetServiceText(u"ValidClients", me + ":1;" + me + "_sched:2;elsewhere.test:3;client.test:4;" +
                                        "client.test_sched:5");
    // Written as "group[domain]"; RecordingBook compares it exactly with the caller's group names.
    const std::string group = PrimaryGroup() + "[" + domain_ + "]";
    SetServiceText(u"BrokerGroup", group);
    SetServiceText(u"AdminGroup", group);
    // Any mode other than 2 makes RecordingService load these clients into its book.
    SetServiceNumber(u"BackupServerMode", 0);
}

void GatewayTest::StartGateway(Endpoint endpoint, const std::string& data_log) {
    // The socket path is always set, so the Unix socket is also served when a TLS or plain port is
    // asked for.
    std::vector<std::pair<std::u16string, std::string>> texts{{u"SocketPath", dir_.File("gw.sock")},
                                                              {u"Domain", "TESTDOM"}};
    std::vector<std::pair<std::u16string, DWORD>> numbers{{u"CallTimeout", 20000}};
    if (endpoint == Endpoint::tls) {
        ASSERT_TRUE(MakePki(dir_));
        texts.insert(texts.end(), {{u"CertFile", dir_.File("server.crt")},
                                   {u"KeyFile", dir_.File("server.key")},
                                   {u"CAFile", dir_.File("ca.crt")},
                                   {u"TlsAddress", "127.0.0.1"}});
        // Port 0 is written for the server, and the ports it ends up listening on are read back
        // from its ready line.
        numbers.push_back({u"TlsPort", 0});
    }
    if (endpoint == Endpoint::plain)
        numbers.push_back({u"PlainPort", 0});
    SetValues(kRpcKey, texts, numbers);

    const std::string ready_file = dir_.File("gateway.out");
    // The server gets the RPC key name and the call-log path; Recorded() reads that same
    // calls.log.
    std::vector<std::string> argv{(mvr::test::BinaryDir() / "broker_test_server").string(),
                                  mvr::text::ToUtf8(kRpcKey), dir_.File("calls.log")};
    // A data log makes the server use a real trading connection for connection 0.
    if (!data_log.empty())
        argv.push_back(data_log);
    gateway_ = std::make_unique<mvr::test::BackgroundProcess>(argv, ready_file);
    ASSERT_TRUE(gateway_->Started());
    std::string ready;
    // Polls the output file until it holds a complete line, so a half-written line is never
    // parsed.
    ASSERT_TRUE(mvr::test::WaitFor([&] {
        ready = mvr::test::ReadAll(ready_file);
        return ready.find('\n') != std::string::npos;
    })) << "the gateway did not start";
    unsigned tls = 0;
    unsigned plain = 0;
    // The line must read "ready <tls> <plain>" with both numbers, even when one endpoint is not in
    // use.
    ASSERT_EQ(std::sscanf(ready.c_str(), "ready %u %u", &tls, &plain), 2) << ready;

    switch (endpoint) {
    case Endpoint::unix_socket:
        SetValues(kClientKey, {{u"SocketPath", dir_.File("gw.sock")}},
                  {{u"CallTimeout", kCallTimeoutMs}});
        break;
    case Endpoint::tls:
        // Host is "localhost" so the name matches the server certificate that MakePki issued for
        // localhost.
        SetValues(kClientKey,
                  {{u"Host", "localhost"},
                   {u"CertFile", dir_.File("client.crt")},
                   {u"KeyFile", dir_.File("client.key")},
                   {u"CAFile", dir_.File("ca.crt")}},
                  {{u"TlsPort", tls}, {u"CallTimeout", kCallTimeoutMs}});
        break;
    case Endpoint::plain:
        SetValues(kClientKey, {{u"Host", "127.0.0.1"}},
                  {{u"PlainPort", plain}, {u"CallTimeout", kCallTimeoutMs}});
        break;
    }
}

mvr::ComPtr<IBrokerKOV> GatewayTest::Broker(HRESULT* result) {
    return ActivateOnGw<IBrokerKOV>(mvr::classes::kBrokerKOV.clsid, result);
}

mvr::ComPtr<IAdmin> GatewayTest::Admin(HRESULT* result) {
    return ActivateOnGw<IAdmin>(mvr::classes::kAdmin.clsid, result);
}

std::vector<std::string> GatewayTest::Recorded() {
    // Re-reads the whole file on each call, because the server appends to it as calls arrive.
    std::istringstream in(mvr::test::ReadAll(dir_.File("calls.log")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool GatewayTest::AwaitRecorded(const std::string& line) {
    // Polls through WaitFor until some line matches exactly.
    return mvr::test::WaitFor([&] {
        for (const auto& l : Recorded())
            if (l == line)
                return true;
        return false;
    });
}

std::vector<mvr::eventlog::Entry> GatewayTest::Events() {
    return mvr::eventlog::ReadEntries(dir_.EventLog());
}

std::size_t GatewayTest::CountEvents(const std::string& type, const std::string& part) {
    std::size_t n = 0;
    // The type must match exactly and `part` may appear anywhere in the text.
    for (const auto& e : Events())
        if (e.type == type && e.text.find(part) != std::string::npos)
            ++n;
    return n;
}

HRESULT RegisterBroker(IBrokerKOV& broker, const std::string& machine, ClientSink* sink,
                       SHORT* user_id) {
    // The real-user fields are fixed names; `machine` picks the client slot on the server.
    const mvr::Bstr user(u"Real User");
    const mvr::Bstr domain(u"REALDOM");
    const mvr::Bstr name(mvr::text::FromUtf8(machine));
    SHORT id = -1;
    // ClientSink implements two callback interfaces, so it is cast to IReport to get one
    // unambiguous IUnknown; a null sink registers without callbacks.
    IUnknown* unknown = sink ? static_cast<IReport*>(sink) : nullptr;
    const HRESULT hr = broker.Register(user.Get(), domain.Get(), name.Get(), unknown, &id);
    // The id stays -1 when Register does not set it.
    if (user_id)
        *user_id = id;
    return hr;
}

HRESULT RegisterAdmin(IAdmin& admin, const std::string& machine, ClientSink* sink, SHORT* user_id) {
    const mvr::Bstr user(u"Real Admin");
    const mvr::Bstr domain(u"REALDOM");
    const mvr::Bstr name(mvr::text::FromUtf8(machine));
    SHORT id = -1;
    // The sink is passed through IReport here too, although an admin registration keeps it as its
    // monitor.
    IUnknown* unknown = sink ? static_cast<IReport*>(sink) : nullptr;
    const HRESULT hr = admin.Register(user.Get(), domain.Get(), name.Get(), unknown, &id);
    if (user_id)
        *user_id = id;
    return hr;
}

std::pair<HRESULT, std::string> Command(IAdmin& admin, const std::u16string& command) {
    mvr::Variant result;
    const mvr::Bstr text(command);
    const HRESULT hr = admin.NewCommand(text.Get(), &result);
    std::string answer;
    // Only a BSTR result gives answer text; any other variant type leaves "".
    if (result.vt == VT_BSTR)
        answer = mvr::text::ToUtf8(mvr::BstrView(result.bstrVal));
    return {hr, answer};
}

} // namespace mvr4::server::test
