#pragma once
// A test's gateway that registers every time, whose exchange connection is always up and
// that has missed nothing; a test adds the Send it needs.
#include "components/trader-gateway/gateway_link.h"

#include <atomic>

namespace mvr::trader {

class StubLink : public GatewayLink {
public:
    HRESULT Register(const LinkSetup&, std::int32_t& user_id, std::u16string&) override {
        user_id = 1;
        present_ = true;
        return S_OK;
    }
    HRESULT Unregister(std::u16string&) override {
        present_ = false;
        return S_OK;
    }
    bool Present() const override { return present_; }
    HRESULT IsConnectionOK(std::int16_t, std::u16string&) override { return S_OK; }
    HRESULT LostMessages(std::int16_t, std::uint32_t, std::vector<LostMessage>& out,
                         std::u16string&) override {
        out.clear();
        return S_OK;
    }

private:
    std::atomic<bool> present_{false};
};

} // namespace mvr::trader
