#pragma once
// What the gateway's client objects (CBrokerKOV, CAdmin, CAlgoBroker) share: the client's
// user id, weak references to the run's client book and connection table, and the three
// checks every method makes (the service module still up, the client registered, its
// callback working), each failing with error information for the object's class.
#include "gateway/service/broker/service_views.h"

#include "interfaces/gateway_errors.h"
#include "platform/com/guarded.h"
#include "platform/com/unknown.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace mvr4::server {

// Who a client object is for error information and traces.
struct ClientClass {
    std::u16string_view name;   // "CBrokerKOV", in traces
    std::u16string_view progid; // the error information's source
    const IID* iid;             // the error information's GUID
    bool admin;                 // the client book role it registers
};

// Strong references for the length of one call.
struct LiveRun {
    std::shared_ptr<IUserBookView> book;
    std::shared_ptr<IConnectionTableView> connectivity;
};

// The error events a module check writes, by what the method tests.
inline constexpr std::u16string_view kBookDown = u"UserBook expired. Module is/going down.";
inline constexpr std::u16string_view kBothDownOrAnd =
    u"UserBook or/and Connectivity expired. Module is/going down.";
inline constexpr std::u16string_view kBothDownAndOr =
    u"UserBook and/or Connectivity expired. Module is/going down.";

class ClientObject {
public:
    ClientObject(std::shared_ptr<IServiceModuleView> module, const ClientClass& cls);

    std::uint8_t UserId() const { return user_id_.load(std::memory_order_acquire); }
    void SetUserId(std::uint8_t id) { user_id_.store(id, std::memory_order_release); }
    const ClientClass& Class() const { return cls_; }
    IServiceModuleView& Service() const { return *module_; }
    const std::shared_ptr<IServiceModuleView>& ServicePtr() const { return module_; }

    // Sets the error information (description cut to its buffer) and returns hr.
    HRESULT Fail(HRESULT hr, std::u16string_view description) const;

    // Module check: the book (and, with `both`, the table) still live; otherwise the
    // error event `down_text` and KOV_E_ILLEGAL_STATE.
    HRESULT ModuleCheck(bool both, std::u16string_view down_text, LiveRun& live) const;
    // The object's client book, when it is still live.
    std::shared_ptr<IUserBookView> LockBook() const { return book_.lock(); }
    // Registration check and client link check, for the object's role.
    HRESULT RegistrationCheck(IUserBookView& book) const;
    HRESULT LinkCheck(IUserBookView& book) const;

    // IsConnectionOK of every client class: the client's callback, then the exchange
    // connection; no registration needed.
    HRESULT ConnectionState(SHORT connection, std::u16string_view fatal_text) const;

    // Runs a method's body; an exception answers KOV_E_EXCEPTION with `fatal_text`.
    template <class Body> HRESULT Shielded(std::u16string_view fatal_text, Body&& body) const {
        bool threw = true;
        const HRESULT hr = mvr::Guarded(
            [&] {
                const HRESULT result = body();
                threw = false;
                return result;
            },
            KOV_E_EXCEPTION);
        return threw ? Fail(KOV_E_EXCEPTION, fatal_text) : hr;
    }

private:
    // The book's answers for this object. An object that never registered carries no
    // user id, and is answered KOV_E_NOTFOUND here without asking the book, with a report
    // limited in rate.
    HRESULT IsUserRegistered(IUserBookView& book) const;
    HRESULT IsClientLinkOK(IUserBookView& book) const;
    HRESULT UnknownClient(std::u16string_view report) const;

    std::shared_ptr<IServiceModuleView> module_;
    const ClientClass& cls_;
    std::weak_ptr<IUserBookView> book_;
    std::weak_ptr<IConnectionTableView> connectivity_;
    std::atomic<std::uint8_t> user_id_{kNoUserId};
};

// Client texts that several classes use.
inline constexpr std::u16string_view kModuleDownText =
    u"*S* Function cannot be executed. Service Module is down.";
inline constexpr std::u16string_view kNotRegisteredText =
    u"*S* Client Machine is not Registered in MVR Gateway.";
inline constexpr std::u16string_view kClientLinkText =
    u"*S* Communication problem (MVR -> Client).";
inline constexpr std::u16string_view kCommsLinkText = u"*S* Communication problem (MVR -> COMMS).";
inline constexpr std::u16string_view kNoCallbackText =
    u"*S* Can NOT create call back interface (MVR -> Client)";

} // namespace mvr4::server
