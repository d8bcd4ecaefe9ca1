// libMVR5_TraderLoopback.so: the real trader under a class id of its own (loopback_class.h),
// for tests that load it through the registry without a gateway process. Its link is chosen at
// registration: a gateway server with client settings is reached over the remote link, as the
// production component does; any other answers in process through the loopback link.
#include "components/trader-gateway/remote_link.h"
#include "components/trader-gateway/trader.h"
#include "platform/com/component_module.h"
#include "tests/components/trader-gateway/loopback_class.h"
#include "tests/components/trader-gateway/loopback_link.h"

namespace mvr::trader::test {
namespace {

constexpr std::u16string_view kNotRegistered =
    u"*S* Client Machine is not Registered in MVR Gateway.";

class ChoosingLink final : public GatewayLink {
public:
    explicit ChoosingLink(LinkReplies& replies) : replies_(replies) {}

    HRESULT Register(const LinkSetup& setup, std::int32_t& user_id,
                     std::u16string& error) override {
        if (!inner_)
            inner_ = ServerConfigured(setup.server) ? RemoteLink::Make(replies_)
                                                    : LoopbackLink::Make(replies_);
        return inner_->Register(setup, user_id, error);
    }
    HRESULT Unregister(std::u16string& error) override {
        return inner_ ? inner_->Unregister(error) : S_OK;
    }
    bool Present() const override { return inner_ && inner_->Present(); }
    HRESULT IsConnectionOK(std::int16_t connection, std::u16string& error) override {
        if (!inner_) {
            error = kNotRegistered;
            return E_FAIL;
        }
        return inner_->IsConnectionOK(connection, error);
    }
    HRESULT LostMessages(std::int16_t connection, std::uint32_t after_id,
                         std::vector<LostMessage>& out, std::u16string& error) override {
        out.clear();
        return inner_ ? inner_->LostMessages(connection, after_id, out, error) : S_FALSE;
    }
    bool StatusesArrive() const override { return !inner_ || inner_->StatusesArrive(); }
    std::shared_ptr<ReplayGate> CatchUp() const override {
        return inner_ ? inner_->CatchUp() : nullptr;
    }
    HRESULT Send(std::u16string_view text, std::uint64_t created, SentMessage& sent,
                 std::u16string& error) override {
        if (!inner_) {
            error = kNotRegistered;
            return E_FAIL;
        }
        return inner_->Send(text, created, sent, error);
    }

private:
    LinkReplies& replies_;
    // Made by the first registration, which the trader makes under its link lock.
    std::unique_ptr<GatewayLink> inner_;
};

struct LoopbackTrader {
    static ComPtr<CKOV5_Trader> Create() {
        return CKOV5_Trader::Create(
            [](LinkReplies& replies) { return std::make_unique<ChoosingLink>(replies); });
    }
};

constexpr ClassEntry kClasses[] = {
    {kLoopbackTrader, &CreateClassFactory<LoopbackTrader>},
};
constexpr ComponentModule kModule{kClasses};

} // namespace
} // namespace mvr::trader::test

const mvr::ComponentModule& mvr::ThisComponent() {
    return mvr::trader::test::kModule;
}
