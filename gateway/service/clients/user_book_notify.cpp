// The producers: each event for clients becomes one record per recipient slot, queued for
// that slot's notification thread. None of them blocks on a client or reports anything.
#include "gateway/service/clients/user_book.h"

#include "quillion/store/message.h"

namespace mvr4::server {
namespace {

// Turns each event for clients into Callback records pushed to the notification pool. A broadcast
// is copied once for each configured slot that passes a filter, with the copy's user id set to
// that slot. A message for a single broker is pushed once, without filtering. The filters require
// an active slot whose role is registered and has no callback error, so a role registered with a
// null sink gets nothing. Slots come from one held array, and each producer swallows exceptions
// and returns S_OK.
bool EveryBroker(const UserInfo& slot) {
    return slot.active.load() && slot.broker_registered.load() &&
           !slot.broker_callback_error.load();
}

bool EveryAdmin(const UserInfo& slot) {
    return slot.active.load() && slot.admin_registered.load() && !slot.admin_callback_error.load();
}

} // namespace

// The record is copied per recipient, so its text is duplicated once for each slot that qualifies.
template <class Qualifies>
void UserBook::QueueForEach(Qualifies qualifies, const Callback& record) {
    const auto slots = Slots(); // held for the loop
    for (const auto& slot : *slots) {
        if (slot->Configured() && qualifies(*slot)) {
            Callback copy = record;
            copy.user_id = slot->UserId();
            pool_.Push(std::move(copy));
        }
    }
}

HRESULT UserBook::NotifyBrokersCTCI(std::uint8_t user_id, std::uint8_t connection_id,
                                    std::u16string_view text, std::uint32_t reference,
                                    std::uint64_t creation_time, std::uint64_t transmission_time) {
    try {
        Callback record{CallType::ctci_message,
                        user_id,
                        connection_id,
                        std::u16string(text),
                        creation_time,
                        transmission_time,
                        static_cast<std::int32_t>(reference),
                        0};
        // kAllBrokers fans out to every qualifying broker. Any other id is pushed as is, even one
        // that matches no configured slot.
        if (user_id == version_2_0::Message::kAllBrokers) {
            QueueForEach(EveryBroker, record);
        } else {
            // The flags are tested again at delivery.
            pool_.Push(std::move(record));
        }
    } catch (...) {
    }
    return S_OK;
}

HRESULT UserBook::BroadcastKOVMessage(std::u16string_view text) {
    try {
        QueueForEach(EveryBroker,
                     Callback{CallType::kov_message, 0, 4, std::u16string(text), 0, 0, 0, 0});
    } catch (...) {
    }
    return S_OK;
}

HRESULT UserBook::NotifyAdminsCCM(std::uint8_t connection_id, std::u16string_view text, bool sent,
                                  std::uint64_t time) {
    try {
        QueueForEach(EveryAdmin, Callback{CallType::ccm_message, 0, connection_id,
                                          std::u16string(text), 0, time, sent ? 1 : 0, 0});
    } catch (...) {
    }
    return S_OK;
}

HRESULT UserBook::NotifyAdminsData(std::uint8_t connection_id, std::u16string_view text,
                                   std::uint32_t reference, bool sent, std::uint64_t creation_time,
                                   std::uint64_t transmission_time) {
    try {
        // sent travels as -1 or 0 in the last field here, whereas NotifyAdminsCCM carries it as 1
        // or 0 in the field before.
        QueueForEach(EveryAdmin, Callback{CallType::data_message, 0, connection_id,
                                          std::u16string(text), creation_time, transmission_time,
                                          static_cast<std::int32_t>(reference),
                                          static_cast<std::int16_t>(sent ? -1 : 0)});
    } catch (...) {
    }
    return S_OK;
}

HRESULT UserBook::NotifyAdminsUser(std::u16string_view machine, LONG state) {
    try {
        QueueForEach(EveryAdmin,
                     Callback{CallType::user, 0, 0, std::u16string(machine), 0, 0, state, 0});
    } catch (...) {
    }
    return S_OK;
}

HRESULT UserBook::NotifyAdminsError(std::u16string_view text, HRESULT hr) {
    try {
        QueueForEach(EveryAdmin, Callback{CallType::kov_error, 0, 0, std::u16string(text), 0, 0,
                                          static_cast<std::int32_t>(hr), 0});
    } catch (...) {
    }
    return S_OK;
}

// Unlike the producers, this returns the pool's own result.
HRESULT UserBook::QueueRecovery(std::uint8_t user_id, std::unique_ptr<RecoverySource> source) {
    return pool_.QueueRecovery(user_id, std::move(source));
}

} // namespace mvr4::server
