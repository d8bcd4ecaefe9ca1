// libFuzzer target for what the exchange sends a session. Each input is a series of
// records: a kind byte (bit 0: data frame, else control message; bits 1-2: connection id;
// bit 3: an order text sent instead), a length byte and that many bytes, handed over as a
// transport does (one byte one unit, a NUL counted in the length). A session that has just
// logged in and synchronised takes them, running its posted tasks after each one, against
// a transport that takes every write. Any crash, sanitizer report or leak is a fault; every
// input must end with the session's counters inside their ranges.
#include "gateway/session/ctci_protocol.h"
#include "interfaces/mct_text.h"
#include "platform/text/convert.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

namespace {

using namespace mvr4::server;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "session_fuzz: %s\n", what);
    std::abort();
}

class Owner final : public IHandle {
public:
    HRESULT HandleCTRL(std::u16string_view, std::uint32_t, bool, bool) override { return S_OK; }
    HRESULT HandleDATA(std::u16string_view, std::uint8_t, std::uint32_t, bool, std::uint64_t,
                       std::uint64_t) override {
        return S_OK;
    }
    HRESULT HandleNetError(std::u16string_view, HRESULT) override { return S_OK; }
    HRESULT PostTask(Task task) override {
        tasks.push_back(std::move(task));
        return S_OK;
    }
    void Run() {
        // Bounded: a task may post more, but never without end.
        for (int i = 0; i < 1000 && !tasks.empty(); ++i) {
            Task task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
        tasks.clear();
    }
    std::deque<Task> tasks;
};

class Line final : public mvr::ComObject<Line, IMCT> {
public:
    HRESULT get_Timeout(LONG* value) override {
        *value = 30000;
        return S_OK;
    }
    HRESULT put_Timeout(LONG) override { return S_OK; }
    HRESULT OpenConnection(LONG, IUnknown*, ULONG) override { return S_OK; }
    HRESULT CloseConnection() override { return S_OK; }
    HRESULT SendControlMessage(BSTR message) override { return Check(message); }
    HRESULT SendDataMessage(BSTR message) override { return Check(message); }

private:
    static HRESULT Check(BSTR message) {
        if (mvr::BstrView(message).empty()) {
            Fail("an empty text was written");
        }
        return S_OK;
    }
};

void Deliver(CTCI_Protocol& session, Owner& owner, BYTE cid, bool data, std::string_view bytes) {
    const mvr::Bstr text = mvr::WidenFromLine(bytes);
    const HRESULT hr =
        data ? session.NetDataReply(cid, text.Get()) : session.NetControlReply(cid, text.Get());
    if (hr != S_OK) {
        Fail("a received text was not answered with S_OK");
    }
    owner.Run();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Owner owner;
    SessionServices services;
    services.create_transport = [](const CLSID&, IMCT** out) {
        *out = Line::Create().Detach();
        return S_OK;
    };
    services.stop_service = [] {};
    CTCI_Protocol session(0, CLSID{}, nullptr, owner, std::move(services));
    session.OpenTransport(30000);
    session.NetConnect(0, S_OK);
    owner.Run();
    Deliver(session, owner, 0, false, "0001510000000000000000000000000");
    Deliver(session, owner, 0, false, "0002508000000000000000000000000");

    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::uint8_t kind = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        const std::string_view bytes(reinterpret_cast<const char*>(data + at + 2), length);
        at += 2 + length;
        const auto cid = static_cast<BYTE>((kind >> 1) & 3);
        if (kind & 8) {
            std::u16string text = mvr::text::Widen(bytes);
            std::uint32_t sequence = 0;
            std::uint64_t transmitted = 0;
            session.SendCTCIMessage('A', text, 0, sequence, transmitted);
            owner.Run();
        } else {
            Deliver(session, owner, cid, kind & 1, bytes);
        }
    }
    if (session.NextOutgoingData() > 100'000'001u ||
        session.ExpectedIncomingControl() > 10'000'000u) {
        Fail("a counter left its range");
    }
    return 0;
}
