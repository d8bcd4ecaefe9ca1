/*
 * Builds the shared harness for the COMCT tests: a scripted database stands in for the server, and
 * a FakeSink supplies connection settings and collects every report. Script routes each executed
 * statement by whether its SQL names the get or the put procedure. Open then builds a transport
 * whose client factory draws from the current db_. GetAnswer encodes the rows a poll returns,
 * PutRows and BatchesOf decode what the transport sent, and Latch lets a handler hold a transport
 * thread until the test releases it.
 */
#pragma once
// COMCT over the scripted database client, with a FakeSink holding the settings.
#include "db/scripted_client.h"
#include "fake_sink.h"
#include "interfaces/mct_state.h"
#include "transports/db/omct.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

namespace omct_test {

using mvr::db::ScriptedCall;
using mvr4::server::orcl::COMCT;

// The rows of a put call.
inline std::vector<std::string> PutRows(const ScriptedCall& call) {
    // The second parameter of a put call carries the rows as a byte array.
    return std::get<mvr::db::ByteaArray>(call.params.at(1)).items;
}

// An answer of the get procedure: one row holding the array; a nullopt element is NULL.
inline std::vector<mvr::db::Row> GetAnswer(const std::vector<mvr::db::Value>& rows) {
    // Big-endian 32-bit words: a dimension count (1, or 0 when there are no rows), a zero word,
    // the word 17, then for a non-empty array its size and a 1, then each element as its length
    // and bytes. NULL is length 0xFFFFFFFF with no bytes. For example, {"ab"} encodes to six words
    // ending 0,0,0,2 and then 'a','b': 26 bytes.
    std::string bytes;
    const auto put32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
    };
    put32(rows.empty() ? 0 : 1);
    put32(0);
    put32(17);
    if (!rows.empty()) {
        put32(static_cast<std::uint32_t>(rows.size()));
        put32(1);
    }
    for (const auto& r : rows) {
        put32(r ? static_cast<std::uint32_t>(r->size()) : 0xFFFFFFFFu);
        if (r)
            bytes += *r;
    }
    // The whole array is one single-column row.
    return {mvr::db::Row{bytes}};
}
inline std::vector<mvr::db::Row> GetAnswer(const std::vector<std::string>& rows) {
    return GetAnswer(std::vector<mvr::db::Value>(rows.begin(), rows.end()));
}
inline std::vector<mvr::db::Row> GetAnswer(std::initializer_list<std::string> rows) {
    return GetAnswer(std::vector<std::string>(rows));
}

// A gate a handler waits at until the test opens it (bounded).
class Latch {
public:
    void Open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mutex_);
        // Gives up after 30 seconds without saying so, so a latch that is never opened holds a
        // handler at most that long.
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

class OmctTest : public ::testing::Test {
protected:
    // Tests may change or add settings after this and before Open; the empty prefix is used as
    // given.
    void SetUp() override {
        sink_->settings = {{u"OracleTNS", u"exchange"},
                           {u"OracleUser", u"kov"},
                           {u"OraclePswrd", u"pw"},
                           {u"OraclePrefix", u""}};
    }
    void TearDown() override {
        if (transport_)
            transport_->CloseConnection();
    }

    // Scripted answers: `get` answers each poll (empty by default), `put` each put call.
    void Script(std::function<std::vector<mvr::db::Row>(const ScriptedCall&)> get = {},
                std::function<void(const ScriptedCall&)> put = {}) {
        // A statement naming neither procedure (for example ROLLBACK) gets no rows, as does a put,
        // or a poll when get is unset.
        db_->OnExecute([get, put](const ScriptedCall& call) -> std::vector<mvr::db::Row> {
            if (call.sql.find("get_ctci") != std::string::npos && get)
                return get(call);
            if (call.sql.find("put_ctci") != std::string::npos && put)
                put(call);
            return {};
        });
    }

    HRESULT Open(LONG cid = 1) {
        // The factory holds its own reference to the database, so the transport's clients keep it
        // alive after db_ is replaced or reset. put_Timeout comes before OpenConnection, so set
        // timeout_ms_ before calling Open.
        transport_ = COMCT::Create([db = db_] { return db->NewClient(); });
        transport_->put_Timeout(timeout_ms_);
        return transport_->OpenConnection(cid, static_cast<IMCTService*>(sink_.Get()), 1000);
    }

    // The put calls among `calls` whose rows are not the heartbeat alone.
    static std::vector<std::vector<std::string>> BatchesOf(const std::vector<ScriptedCall>& calls) {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : calls) {
            if (c.sql.find("put_ctci") == std::string::npos)
                continue;
            auto rows = PutRows(c);
            // The lone heartbeat row is left out, so only batches of queued texts are counted.
            if (!(rows.size() == 1 && rows[0] == "XOWV"))
                out.push_back(std::move(rows));
        }
        return out;
    }
    std::vector<std::vector<std::string>> Batches() const { return BatchesOf(db_->Calls()); }
    bool WaitForRows(std::size_t count) const {
        // Counts the rows of all batches, not the calls, so one batch of 150 and two batches
        // adding up to 150 both satisfy WaitForRows(150).
        return db_->WaitFor([&](const std::vector<ScriptedCall>& calls) {
            std::size_t n = 0;
            for (const auto& b : BatchesOf(calls))
                n += b.size();
            return n >= count;
        });
    }

    std::shared_ptr<mvr::db::ScriptedDatabase> db_ = mvr::db::ScriptedDatabase::Make();
    mvr::ComPtr<FakeSink> sink_ = FakeSink::Create();
    mvr::ComPtr<COMCT> transport_;
    LONG timeout_ms_ = 5000;
};

} // namespace omct_test
