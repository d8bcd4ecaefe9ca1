#pragma once
// Connection: one exchange session of the gateway, for connection id N. It owns its
// session protocol, reads its limits, runs one worker thread and applies flow control to
// the orders sent through it. Its state lives in a ConnectionCore shared with the worker,
// so a worker still stuck in a transport call when Terminate's bound runs out is let go
// and finishes safely after the Connection is gone; nothing is interrupted by force.
#include "gateway/session/connection_core.h"
#include "gateway/session/connection_interface.h"
#include "platform/sync/bounded_thread.h"

#include <memory>

namespace mvr4::server {

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
class Connection : public IConnection<Message, Store, ClientBook> {
public:
    using Core = ConnectionCore<Message, Store, ClientBook, N, Protocol>;
    static constexpr std::uint8_t kConnectionId = N;

    Connection(std::shared_ptr<Store> store, HKEY root, const CLSID& transport_class,
               bool tracks_outstandings, ConnectionServices<ClientBook> services)
        : core_(std::make_shared<Core>(std::move(store), root, transport_class, tracks_outstandings,
                                       std::move(services))) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // The protocol's posted tasks refer to it, so the worker is stopped before the core
    // (and the protocol in it) can go.
    ~Connection() override { StopWorker(); }

    HRESULT HandleCTRL(std::u16string_view text, std::uint32_t sequence, bool sent,
                       bool store) override {
        return core_->HandleCTRL(text, sequence, sent, store);
    }
    HRESULT HandleDATA(std::u16string_view text, std::uint8_t user_id, std::uint32_t sequence,
                       bool sent, std::uint64_t creation_time,
                       std::uint64_t transmission_time) override {
        return core_->HandleDATA(text, user_id, sequence, sent, creation_time, transmission_time);
    }
    HRESULT HandleNetError(std::u16string_view text, HRESULT hr) override {
        return core_->HandleNetError(text, hr);
    }
    HRESULT PostTask(Task task) override { return core_->PostTask(std::move(task)); }

    HRESULT Initialize() override {
        if (worker_.Running()) {
            core_->Error(KOV_E_ILLEGAL_STATE,
                         mvr::text::FormatW(u"Connection::Initialize(CID=%d, [Already "
                                            u"initialised])",
                                            int{N}));
            return KOV_E_ILLEGAL_STATE;
        }
        const HRESULT hr = core_->Prepare();
        if (FAILED(hr)) {
            return hr;
        }
        if (!worker_.Start([core = core_] { core->AsyncProcess(); })) {
            core_->Error(KOV_E_EXCEPTION,
                         mvr::text::FormatW(u"Connection::Initialize(CID=%d, [No worker thread "
                                            u"could be started])",
                                            int{N}));
            return KOV_E_EXCEPTION;
        }
        return hr;
    }

    HRESULT Terminate() override {
        try {
            HRESULT hr = S_OK;
            try {
                hr = core_->BeginTerminate();
            } catch (...) {
            }
            StopWorker();
            core_->CloseSection();
            return hr;
        } catch (...) {
            core_->Error(
                KOV_E_EXCEPTION,
                mvr::text::FormatW(u"Connection::Terminate(CID=%d, [Exception error])", int{N}));
            return KOV_E_EXCEPTION;
        }
    }

    HRESULT Connect(long timeout_ms, std::u16string* /*reason*/) override {
        return core_->Connect(timeout_ms);
    }
    HRESULT Disconnect(bool force) override { return core_->Disconnect(force); }
    HRESULT SendCTCIMessage(std::uint8_t user_id, std::u16string& text, std::uint64_t creation_time,
                            std::uint32_t& message_id, std::uint32_t& sequence,
                            std::uint64_t& transmission_time) override {
        return core_->SendCTCIMessage(user_id, text, creation_time, message_id, sequence,
                                      transmission_time);
    }
    HRESULT MonitorLevel(std::uint32_t level) override { return core_->MonitorLevel(level); }
    HRESULT IsConnectionOK() override { return core_->IsConnectionOK(); }

    // What tests and the administrators' queries look at.
    const Core& State() const { return *core_; }
    Protocol& SessionProtocol() { return core_->SessionProtocol(); }

private:
    void StopWorker() noexcept {
        if (!worker_.Running()) {
            return;
        }
        core_->AskWorkerToStop();
        if (!worker_.StopWithin(core_->StopBound())) {
            core_->Error(KOV_E_ILLEGAL_STATE,
                         mvr::text::FormatW(u"Connection::Terminate(CID=%d, [The worker did not "
                                            u"end within %d ms; it is left to end on its own])",
                                            int{N}, static_cast<int>(core_->StopBound().count())));
        }
    }

    std::shared_ptr<Core> core_;
    mvr::sync::BoundedThread worker_;
};

} // namespace mvr4::server
