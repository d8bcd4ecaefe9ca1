// The server of the large-answer benchmark, in a process of its own so that its memory,
// page faults and processor time are its alone. It serves until its standard input closes,
// printing "ready" once clients may come:
//   rpc_answer_server layer <socket> <class id>
//     a broker class on the remote-object layer whose GetLostMessages answers as many
//     texts as asked for (its count), each of the units asked for (its message id), the
//     way the gateway answers a message-log query: each text's room taken before it is
//     made, then the texts, ids and times as arrays;
//   rpc_answer_server floor <socket>
//     the same texts as Cap'n Proto alone answers them, written straight into the answer
//     on one thread.
#include "bench/rpc/echo.capnp.h"

#include "gateway/remote/remote.h"
#include "interfaces/broker_kov.h"
#include "platform/com/activation.h"
#include "platform/rpc/rpc.h"

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using namespace mvr;

// The character of position `i` of text `n`: every text differs, as a day's records do.
char16_t TextUnit(std::size_t n, std::size_t i) {
    return static_cast<char16_t>(u'A' + (n + i) % 26);
}

template <class T> SAFEARRAY* Numbers(VARTYPE vt, std::size_t count, T value) {
    SAFEARRAY* sa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(count));
    void* data = nullptr;
    if (sa && SUCCEEDED(SafeArrayAccessData(sa, &data))) {
        for (std::size_t i = 0; i < count; ++i)
            static_cast<T*>(data)[i] = value;
        SafeArrayUnaccessData(sa);
    }
    return sa;
}

class AnswerObject final : public ComObject<AnswerObject, IBrokerKOV> {
public:
    HRESULT NewMessage(SHORT, BSTR, ULONGLONG, ULONG*, ULONG*, ULONGLONG*) override {
        return E_NOTIMPL;
    }
    HRESULT Register(BSTR, BSTR, BSTR, IUnknown*, SHORT*) override { return E_NOTIMPL; }
    HRESULT Unregister() override { return S_OK; }
    HRESULT IsConnectionOK(SHORT) override { return S_OK; }
    HRESULT GetLostMessages(SHORT, ULONG units, LONG count, SAFEARRAY** msgs, SAFEARRAY** ids,
                            SAFEARRAY** created, SAFEARRAY** sent) override {
        const auto n = static_cast<std::size_t>(count > 0 ? count : 0);
        SafeArray texts(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(n)));
        void* data = nullptr;
        if (!texts.Get() || FAILED(SafeArrayAccessData(texts.Get(), &data)))
            return E_OUTOFMEMORY;
        std::u16string text(units, u' ');
        HRESULT hr = S_OK;
        for (std::size_t t = 0; t < n && SUCCEEDED(hr); ++t) {
            hr = rpc::TakeAnswerRoom(rpc::AnswerTextBytes(units) + 20);
            for (std::size_t i = 0; i < text.size(); ++i)
                text[i] = TextUnit(t, i);
            static_cast<BSTR*>(data)[t] = Bstr(text).Detach();
        }
        SafeArrayUnaccessData(texts.Get());
        if (FAILED(hr))
            return hr;
        *msgs = texts.Detach();
        *ids = Numbers<LONG>(VT_I4, n, 7);
        *created = Numbers<ULONGLONG>(VT_UI8, n, 1);
        *sent = Numbers<ULONGLONG>(VT_UI8, n, 2);
        return S_OK;
    }
    HRESULT SendLostMessages(SHORT, ULONG) override { return S_OK; }
};

class FloorTexts final : public Texts::Server {
    kj::Promise<void> texts(TextsContext context) override {
        const auto params = context.getParams();
        auto list = context.getResults().initTexts(params.getCount());
        for (unsigned t = 0; t < list.size(); ++t) {
            auto units = list.init(t, params.getUnits());
            for (unsigned i = 0; i < units.size(); ++i)
                units.set(i, TextUnit(t, i));
        }
        return kj::READY_NOW;
    }
};

// Until standard input closes.
void AwaitEnd() {
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
}

int ServeLayer(const std::string& socket, const char* clsid_text) {
    const auto clsid = ParseGuid(clsid_text);
    if (!clsid)
        return 2;
    mvr4::server::remote::RegisterRemoteInterfaces();
    rpc::ServerConfig config;
    config.socket_path = socket;
    rpc::Server server(config);
    DWORD cookie = 0;
    auto factory = ClassFactory<AnswerObject>::Create();
    server.RegisterClassObject(
        *clsid, ComPtr<IClassFactory>(static_cast<IClassFactory*>(factory.Get())), &cookie);
    if (FAILED(server.Start())) {
        std::fprintf(stderr, "%s\n", server.StartError().c_str());
        return 1;
    }
    server.Resume();
    std::printf("ready\n");
    std::fflush(stdout);
    AwaitEnd();
    server.Stop();
    return 0;
}

// Reads standard input until it closes.
kj::Promise<void> UntilEnd(kj::AsyncInputStream& input, kj::ArrayPtr<char> buf) {
    return input.tryRead(buf.begin(), 1, buf.size()).then([&input, buf](std::size_t n) {
        return n == 0 ? kj::Promise<void>(kj::READY_NOW) : UntilEnd(input, buf);
    });
}

int ServeFloor(const std::string& socket) {
    auto io = kj::setupAsyncIo();
    capnp::TwoPartyServer server(kj::heap<FloorTexts>());
    auto address =
        io.provider->getNetwork().parseAddress(kj::str("unix:", socket.c_str())).wait(io.waitScope);
    auto listener = address->listen();
    auto input = io.lowLevelProvider->wrapInputFd(0);
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[64];
    server.listen(*listener).exclusiveJoin(UntilEnd(*input, buf)).wait(io.waitScope);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "layer") == 0)
        return ServeLayer(argv[2], argv[3]);
    if (argc >= 3 && std::strcmp(argv[1], "floor") == 0)
        return ServeFloor(argv[2]);
    std::fprintf(stderr, "usage: rpc_answer_server layer <socket> <class id>\n"
                         "       rpc_answer_server floor <socket>\n");
    return 2;
}
