#pragma once
// The client book the gateway runs with until the full book (registrations, groups,
// algorithmic clients, notification threads) is joined in through client_book_seam.h. It
// loads nobody, so every notice it is given reaches no client; it counts its starts and
// stops so that the run's order can be checked.
#include "gateway/session/client_book.h"
#include "platform/registry/registry.h"

#include <atomic>

namespace mvr4::server {

class MinimalClientBook final : public IClientBook {
public:
    explicit MinimalClientBook(HKEY service_key) : service_key_(service_key) {}
    virtual ~MinimalClientBook() = default;

    HRESULT Initialize() {
        initialized_.fetch_add(1);
        return S_OK;
    }
    HRESULT Terminate() {
        terminated_.fetch_add(1);
        return S_OK;
    }
    int Initialized() const { return initialized_.load(); }
    int Terminated() const { return terminated_.load(); }
    HKEY ServiceKey() const { return service_key_; }

    HRESULT NotifyBrokersCTCI(std::uint8_t, std::uint8_t, std::u16string_view, std::uint32_t,
                              std::uint64_t, std::uint64_t) override {
        return S_OK;
    }
    HRESULT BroadcastKOVMessage(std::u16string_view) override { return S_OK; }
    HRESULT NotifyAdminsCCM(std::uint8_t, std::u16string_view, bool, std::uint64_t) override {
        return S_OK;
    }
    HRESULT NotifyAdminsData(std::uint8_t, std::u16string_view, std::uint32_t, bool, std::uint64_t,
                             std::uint64_t) override {
        return S_OK;
    }
    HRESULT NotifyAdminsError(std::u16string_view, HRESULT) override { return S_OK; }

private:
    HKEY service_key_;
    std::atomic<int> initialized_{0};
    std::atomic<int> terminated_{0};
};

} // namespace mvr4::server
