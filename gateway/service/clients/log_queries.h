#pragma once
// Queries of the stored messages: a day's totals, an administrator's view of a day (all
// users or one), a broker's lost messages since the last one it saw, as arrays or
// delivered again through its callback. Today's data log is walked through the store the
// gateway writes; another day's file through a read-only stream reader, never creating it.
// A broker's query starts where the index of today's references says (reference_index.h),
// not at the day's first record.
//
// A day's answer can be hundreds of MiB and is held several times while it is built, so
// queries run one at a time (query_turns.h); a broker asks for its lost messages a piece at
// a time. When the run ends, so do its queries.
#include "gateway/module/kov_module.h"
#include "gateway/service/clients/query_turns.h"
#include "gateway/service/clients/reference_index.h"
#include "platform/com/variant.h"
#include "quillion/store/data_log.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mvr4::server {

class UserBook;

// Which records a broker's query selects: its connection, after its last message id, and
// replies for it, broadcasts or messages for every broker.
bool BrokerSelects(const version_2_0::Message& record, std::uint8_t connection_id,
                   std::uint8_t user_id, std::uint32_t message_id);
// Which records an administrator's query selects for user id `user_id` (0: every record,
// '?': every record but the session's own control messages of other users).
bool AdminSelects(const version_2_0::Message& record, std::uint8_t user_id);

class MessageLogQueries {
public:
    // `directory` ends with its separator; `today` is the data log the gateway writes. The
    // queries take their turns of `turns` (none: turns of their own, waited for while the
    // queries ahead move, and for a minute while nothing moves).
    MessageLogQueries(mvr4::CKOVModule& module, std::string directory,
                      std::shared_ptr<const DataLog> today,
                      std::shared_ptr<QueryTurns> turns = nullptr);

    // Totals of a day (null or empty date: today). E_INVALIDARG with zero counts when the
    // date is not valid or has no file.
    HRESULT CheckMessageDate(BSTR date, ULONG* connections, ULONG* incoming, ULONG* outgoing,
                             ULONG* users);
    // An administrator's view: texts, connection ids, message ids (bit 31 set on what was
    // sent), creation and transmission times, user ids.
    HRESULT LogGetMessages(BSTR date, SHORT user_id, SAFEARRAY** texts, SAFEARRAY** connection_ids,
                           SAFEARRAY** message_ids, SAFEARRAY** creation_times,
                           SAFEARRAY** transmission_times, SAFEARRAY** user_ids);
    // A broker's lost messages of today: texts, message ids, creation and transmission times;
    // all of them after `message_id` in the log's order, or, with a positive `count`, the
    // `count` of lowest id in id order, so that a broker asking a piece at a time from the
    // last id it took skips none, a message stored after higher ids included.
    HRESULT LogGetMessages(SHORT connection_id, std::uint8_t user_id, ULONG message_id, LONG count,
                           SAFEARRAY** texts, SAFEARRAY** message_ids, SAFEARRAY** creation_times,
                           SAFEARRAY** transmission_times);
    // The same records delivered again through the broker's callback.
    HRESULT LogSendMessages(SHORT connection_id, std::uint8_t user_id, ULONG message_id,
                            UserBook& book);

    // The run ends: the query walking stops at its next record, it and those waiting for
    // their turn are answered that the service module is going down, and so is every later
    // one. Returns once they have been answered.
    void End();

private:
    // The last of today's records that a broker's query after `message_id` need not read
    // (ReferenceIndex::SkipThrough), the index brought up to the log's end first; with the
    // query's turn held.
    std::uint32_t BrokerSkip(std::uint8_t connection_id, std::uint32_t message_id);
    // The offsets of the records up to `end` that a broker's query selects: all of them, in
    // the log's order, or the `most` of lowest reference, in reference order. `fits` turns
    // false, and the gathering ends, at the first record the caller's answer has no room
    // for; it ends too at the next record once the run ends. With the query's `turn` held.
    std::vector<std::uint32_t> AllSelected(std::uint8_t connection, std::uint8_t user_id,
                                           std::uint32_t message_id, std::uint64_t end,
                                           QueryTurns::Turn& turn, bool& fits);
    std::vector<std::uint32_t> LowestSelected(std::uint8_t connection, std::uint8_t user_id,
                                              std::uint32_t message_id, std::size_t most,
                                              std::uint64_t end, QueryTurns::Turn& turn,
                                              bool& fits);

    mvr4::CKOVModule& module_;
    const std::string directory_;
    const std::shared_ptr<const DataLog> today_;
    ReferenceIndex references_; // of today_, guarded by the query turn
    const std::shared_ptr<QueryTurns> turns_;
};

} // namespace mvr4::server
