#pragma once
// A trader that keeps just enough of a FIX session to run a real FIX engine through a
// listener: it starts its listeners (INIT), answers Logon, TestRequest and Logout, and
// answers a NewOrderSingle with an ExecutionReport. With Initiate set it logs on itself
// and sends one order. Settings under Schedulers\<scheduler>\Trader: CompID, SubID,
// Protocol (its codec's section), Listeners (the listeners' CompIDs, "A,B"), Initiate.
// What it receives is appended to the file named by MVR_LISTENER_TEST_RECORD.
#include "interfaces/protocol.h"
#include "interfaces/trader.h"
#include "platform/com/activation.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mvr::listeners::test {

inline constexpr ClassRegistration kSessionTrader{
    Guid("{A7E1D3C2-5B4F-4E2A-9C1D-7F3B2A6E8D01}"), u"Listener test session trader",
    u"ListenerTest.SessionTrader.1", u"ListenerTest.SessionTrader"};

class CSessionTrader final : public ComObject<CSessionTrader, ITrader> {
public:
    HRESULT Initialize(IConfigAndReport* pIUnkConfRep, BSTR bsScheduler, ILRHook* pTraderHook,
                       BSTR* bsCompID, BSTR* bsUbID) override;
    HRESULT Terminate(VARIANT_BOOL fKeepLogEntries) override;
    HRESULT NewMessages(LONG cMessages, ISMessage** pvMessages) override;
    HRESULT Pause() override { return S_OK; }
    HRESULT Continue() override { return S_OK; }
    HRESULT get_CompID(BSTR* pVal) override;
    HRESULT get_SubID(BSTR* pVal) override;
    HRESULT get_Name(BSTR* pVal) override;
    HRESULT get_StateId(LONG* pVal) override;

private:
    struct Received {
        std::string type, sender, order, status, test_request, reset, quantity, side, symbol;
    };
    void Start();
    void Answer(const Received& in);
    // Sends one message made of `fields` ("35=0|112=X|") to `peer`, header added.
    void Send(const std::string& peer, const std::string& fields);
    void SendControl(const std::string& peer, MessageType type);

    std::mutex mutex_;
    ComPtr<ILRHook> hook_;
    ComPtr<IProtocol> codec_;
    CLSID message_class_{};
    std::u16string scheduler_;
    std::string comp_id_, sub_id_;
    std::vector<std::string> listeners_;
    bool initiate_ = false;
    bool started_ = false;
    std::map<std::string, int> next_seq_;
    // The INIT messages it made: kept until Terminate, as the listeners do not end them.
    std::vector<ISMessage*> controls_;
};

} // namespace mvr::listeners::test
