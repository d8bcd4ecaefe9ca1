// Queries of data logs written by the data-log code: today's mapped log and another
// day's file, with the administrators' and brokers' filters, totals, and re-delivery
// through a broker's notification thread.
#include "tests/gateway/service/clients/book_fixture.h"
#include "tests/gateway/service/clients/stored_records.h"

#include "gateway/service/clients/log_queries.h"
#include "platform/text/convert.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace mvr4::server::test {
namespace {

namespace fs = std::filesystem;
using version_2_0::Message;

// Today's records, in file order.
constexpr StoredRecord kToday[] = {
    {'A', 0, "MB order of A", 100},
    {'A', 0, "TB reply for A", 101},
    {'B', 0, "TB reply for B", 102},
    {'A', 0, "CA broadcast", 103},
    {'?', 0, "TC for all brokers", 104},
    {'@', 0, "RI control", 105},
    {'?', 0, "RO control to all", 106},
    {'A', 1, "TB other connection", 107},
    {'A', 0, "TB before the last seen", 50},
    {'A', 0, "UR user A", 108},
    {'B', 0, "UR user B", 109},
    {'A', 0, "", 110},
    {'B', 0, "CD broadcast of B", 111},
};

std::vector<std::u16string> Texts(SAFEARRAY* array) {
    std::vector<std::u16string> out;
    LONG upper = -1;
    SafeArrayGetUBound(array, 1, &upper);
    BSTR* data = nullptr;
    SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
    for (LONG i = 0; i <= upper; ++i) {
        out.emplace_back(mvr::BstrView(data[i]));
    }
    SafeArrayUnaccessData(array);
    return out;
}

template <class T> std::vector<T> Values(SAFEARRAY* array) {
    LONG upper = -1;
    SafeArrayGetUBound(array, 1, &upper);
    T* data = nullptr;
    SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
    std::vector<T> out(data, data + upper + 1);
    SafeArrayUnaccessData(array);
    return out;
}

VARTYPE TypeOf(SAFEARRAY* array) {
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(array, &vt);
    return vt;
}

std::vector<std::u16string> Wide(std::initializer_list<const char*> texts) {
    std::vector<std::u16string> out;
    for (const char* text : texts) {
        out.push_back(mvr::text::Widen(text));
    }
    return out;
}

class LogQueryTest : public BookFixture {
protected:
    LogQueryTest() {
        directory_ = dir_.Path().string() + "/";
        today_ = std::make_shared<DataLog>(DataLogFileName(directory_, "20261213"), 1 << 20);
        Store(*today_, kToday);
        // Another day: two orders, three replies and two users, on connection 0.
        DataLog day(DataLogFileName(directory_, "20261107"), 1 << 20);
        for (const char* text : {"MB one", "TB one", "MB two", "TB two", "TB three", "UR a"}) {
            day.Put(Message('A', 0, text, 1, 0, 0));
        }
        day.Put(Message('B', 0, "UR b", 2, 0, 0));
    }

    struct AdminAnswer {
        HRESULT hr;
        std::vector<mvr::SafeArray> arrays;
    };
    AdminAnswer AdminQuery(const char16_t* date, SHORT user) {
        SAFEARRAY* out[6] = {};
        const mvr::Bstr bstr = date ? mvr::Bstr(date) : mvr::Bstr();
        AdminAnswer answer;
        answer.hr = queries_.LogGetMessages(bstr.Get(), user, &out[0], &out[1], &out[2], &out[3],
                                            &out[4], &out[5]);
        for (auto* array : out) {
            answer.arrays.emplace_back(array);
        }
        return answer;
    }
    std::size_t FileCount() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()));
    }

    std::string directory_;
    std::shared_ptr<DataLog> today_;
    MessageLogQueries queries_{module_, dir_.Path().string() + "/", nullptr};
};

class TodayQueryTest : public LogQueryTest {
protected:
    TodayQueryTest() : queries(module_, directory_, today_) {}
    MessageLogQueries queries;
};

TEST_F(TodayQueryTest, AdministratorsSeeWhatTheirUserIdSelects) {
    const struct {
        SHORT user;
        std::vector<std::u16string> texts;
    } cases[] = {
        {0, Wide({"MB order of A", "TB reply for A", "TB reply for B", "CA broadcast",
                  "TC for all brokers", "RI control", "RO control to all", "TB other connection",
                  "TB before the last seen", "UR user A", "UR user B", "CD broadcast of B"})},
        // The session's control messages only when they are for every broker.
        {'?', Wide({"MB order of A", "TB reply for A", "TB reply for B", "CA broadcast",
                    "TC for all brokers", "RO control to all", "TB other connection",
                    "TB before the last seen", "UR user A", "UR user B", "CD broadcast of B"})},
        // A's records of every kind and every broadcast.
        {'A', Wide({"MB order of A", "TB reply for A", "CA broadcast", "TB other connection",
                    "TB before the last seen", "UR user A", "CD broadcast of B"})},
        {'Q', Wide({"CA broadcast", "CD broadcast of B"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        SAFEARRAY* out[6] = {};
        ASSERT_EQ(queries.LogGetMessages(nullptr, c.user, &out[0], &out[1], &out[2], &out[3],
                                         &out[4], &out[5]),
                  S_OK);
        std::vector<mvr::SafeArray> arrays;
        for (auto* array : out) {
            arrays.emplace_back(array);
        }
        EXPECT_EQ(Texts(arrays[0].Get()), c.texts);
    }
}

TEST_F(TodayQueryTest, AnAdministratorsArraysCarryEveryField) {
    const mvr::Bstr today;
    SAFEARRAY* out[6] = {};
    ASSERT_EQ(queries.LogGetMessages(today.Get(), 'A', &out[0], &out[1], &out[2], &out[3], &out[4],
                                     &out[5]),
              S_OK);
    std::vector<mvr::SafeArray> arrays;
    for (auto* array : out) {
        arrays.emplace_back(array);
    }
    const VARTYPE types[] = {VT_BSTR, VT_I2, VT_I4, VT_UI8, VT_UI8, VT_I2};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(TypeOf(arrays[i].Get()), types[i]) << i;
        LONG lower = -1;
        SafeArrayGetLBound(arrays[i].Get(), 1, &lower);
        EXPECT_EQ(lower, 0);
    }
    const auto ids = Values<LONG>(arrays[2].Get());
    ASSERT_EQ(ids.size(), 7u);
    // An order (request) has bit 31 set; a reply does not.
    EXPECT_EQ(static_cast<std::uint32_t>(ids[0]), 0x80000000U | 100U);
    EXPECT_EQ(ids[1], 101);
    EXPECT_EQ(Values<SHORT>(arrays[1].Get())[3], 1); // "TB other connection"
    EXPECT_EQ(Values<ULONGLONG>(arrays[3].Get())[1], 1101u);
    EXPECT_EQ(Values<ULONGLONG>(arrays[4].Get())[1], 2101u);
    EXPECT_EQ(Values<SHORT>(arrays[5].Get())[6], 'B');
}

TEST_F(TodayQueryTest, ABrokerGetsWhatCameForItAfterItsLastMessage) {
    SAFEARRAY* out[4] = {};
    ASSERT_EQ(queries.LogGetMessages(0, 'A', 100, 0, &out[0], &out[1], &out[2], &out[3]), S_OK);
    std::vector<mvr::SafeArray> arrays;
    for (auto* array : out) {
        arrays.emplace_back(array);
    }
    EXPECT_EQ(Texts(arrays[0].Get()), Wide({"TB reply for A", "CA broadcast", "TC for all brokers",
                                            "RO control to all", "CD broadcast of B"}));
    EXPECT_EQ(Values<LONG>(arrays[1].Get()), (std::vector<LONG>{101, 103, 104, 106, 111}));
    EXPECT_EQ(TypeOf(arrays[2].Get()), VT_UI8);
    EXPECT_EQ(Values<ULONGLONG>(arrays[2].Get())[0], 1101u);
    EXPECT_EQ(Values<ULONGLONG>(arrays[3].Get())[0], 2101u);

    // Nothing after the last record: empty arrays, not missing ones.
    SAFEARRAY* none[4] = {};
    ASSERT_EQ(queries.LogGetMessages(0, 'A', 0xFFFFFFFF, 0, &none[0], &none[1], &none[2], &none[3]),
              S_OK);
    for (auto* array : none) {
        ASSERT_NE(array, nullptr);
        EXPECT_TRUE(Texts(array).empty());
        SafeArrayDestroy(array);
    }
}

// Re-delivery queues exactly what the broker's query returns, in order, each with its
// creation time before its transmission time; it never trips the queue's bound.
TEST_F(TodayQueryTest, LostMessagesAreDeliveredAgainThroughTheCallback) {
    // Many more records than the queue holds.
    for (std::uint32_t i = 0; i < 300; ++i) {
        today_->Put(Message('A', 0, "TB more", 200 + i, 1, 2));
    }
    UserBookOptions options;
    options.notification.queue_bound = 8;
    auto& book = LoadedBook({u"HA:A"}, options);
    const auto sink = RecordingSink::Create();
    std::uint8_t id = 0;
    ASSERT_EQ(book.Register(nullptr, u"HA", false, sink.Get(), nullptr, id), S_OK);
    ASSERT_EQ(queries.LogSendMessages(0, 'A', 100, book), S_OK);
    ASSERT_TRUE(sink->WaitFor(5 + 300, CallType::ctci_message));
    const auto calls = sink->Calls(CallType::ctci_message);
    ASSERT_EQ(calls.size(), 305u);
    const std::vector<ULONG> first{101, 103, 104, 106, 111};
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(calls[i].reference, first[i]);
        EXPECT_EQ(calls[i].first_time, 1000u + first[i]);
        EXPECT_EQ(calls[i].second_time, 2000u + first[i]);
    }
    EXPECT_EQ(calls.back().reference, 499u);
    EXPECT_FALSE(WasReported(u"cut off"));
    EXPECT_EQ(book.IsConnectionOK('A', false), S_OK);
    // A broker that never registered has no queue to deliver to.
    EXPECT_EQ(queries.LogSendMessages(0, 'B', 0, book), KOV_E_NOTFOUND);
}

TEST_F(LogQueryTest, AnotherDaysTotals) {
    ULONG connections = 9, incoming = 9, outgoing = 9, users = 9;
    const mvr::Bstr date(u"20261107");
    ASSERT_EQ(queries_.CheckMessageDate(date.Get(), &connections, &incoming, &outgoing, &users),
              S_OK);
    EXPECT_EQ(connections, 1u);
    EXPECT_EQ(incoming, 3u);
    EXPECT_EQ(outgoing, 2u);
    EXPECT_EQ(users, 2u);
    auto answer = AdminQuery(u"20261107", 0);
    ASSERT_EQ(answer.hr, S_OK);
    EXPECT_EQ(Texts(answer.arrays[0].Get()).size(), 7u);
}

// A date without a file, or one that is no date, finds nothing and creates nothing.
TEST_F(LogQueryTest, MissingAndMalformedDatesFindNothing) {
    const std::size_t files = FileCount();
    for (const char16_t* date : {u"20250101", u"2026/11/", u"2026.1.7", u"20a61107", u"2026110",
                                 u"202611070", u"../../etc"}) {
        SCOPED_TRACE(mvr::text::ToUtf8(date));
        ClearReports();
        ULONG connections = 9, incoming = 9, outgoing = 9, users = 9;
        const mvr::Bstr bstr(date);
        EXPECT_EQ(queries_.CheckMessageDate(bstr.Get(), &connections, &incoming, &outgoing, &users),
                  E_INVALIDARG);
        EXPECT_EQ(connections + incoming + outgoing + users, 0u);
        EXPECT_TRUE(WasReported(u"KOV_ServiceModule::CheckMessageDate(Log file does not exist.)"));
        auto answer = AdminQuery(date, 0);
        EXPECT_EQ(answer.hr, S_OK);
        for (const auto& array : answer.arrays) {
            ASSERT_NE(array.Get(), nullptr);
            EXPECT_TRUE(Texts(array.Get()).empty());
        }
    }
    EXPECT_EQ(FileCount(), files);
}

TEST_F(LogQueryTest, WithoutTodaysLogTheAnswersAreEmpty) {
    ULONG connections = 9, incoming = 9, outgoing = 9, users = 9;
    EXPECT_EQ(queries_.CheckMessageDate(nullptr, &connections, &incoming, &outgoing, &users), S_OK);
    EXPECT_EQ(connections + incoming + outgoing + users, 0u);
    EXPECT_EQ(queries_.CheckMessageDate(nullptr, nullptr, &incoming, &outgoing, &users), E_POINTER);
}

} // namespace
} // namespace mvr4::server::test

namespace mvr4::server::test {
namespace {

// A busy day: the member's orders (numbered by the gateway) between the exchange's replies
// to two brokers and its broadcasts, on two connections, far more records than a query's
// index puts between its checkpoints. Connection 1's exchange numbers its session anew
// halfway, so its references fall back once. The same day is kept twice: with each record
// stored as it comes, and with a few of connection 0's frames lost by the log and asked for
// again, so stored later than higher ids: a few records on, a block or more on, or at the
// day's end.
class BusyDayTest : public BookFixture {
protected:
    static constexpr std::uint32_t kRecords = 5000;
    // A reference of connection 0 and how many records later it is stored.
    struct Late {
        std::uint32_t reference;
        std::uint32_t after;
    };
    static constexpr Late kLateFrames[] = {{1, kRecords}, {5, kRecords}, {700, 3},
                                           {701, 3},      {1500, 1300},  {2100, kRecords}};

    struct Day {
        std::string name;
        std::shared_ptr<DataLog> log;
        std::unique_ptr<MessageLogQueries> queries;
    };

    BusyDayTest() {
        days_.push_back(MakeDay("in id order", {}));
        days_.push_back(MakeDay("with frames stored late", kLateFrames));
    }

    Day MakeDay(const std::string& name, std::span<const Late> late) {
        const std::string directory = dir_.Path().string() + "/" + std::to_string(days_.size());
        std::filesystem::create_directories(directory);
        Day day{name,
                std::make_shared<DataLog>(DataLogFileName(directory + "/", "20261213"), 8 << 20),
                nullptr};
        std::vector<std::pair<std::uint32_t, Message>> held; // by when each is stored
        std::uint32_t exchange[2] = {0, 0};
        std::uint32_t orders = 0;
        for (std::uint32_t i = 0; i < kRecords; ++i) {
            const std::uint8_t connection = i % 7 == 3 ? 1 : 0;
            if (i == kRecords / 2) {
                exchange[1] = 0;
            }
            const char* const kinds[] = {"MB order", "TB reply", "CA broadcast", "TC for all"};
            const std::uint32_t kind = i % 4;
            const std::uint8_t user = kind == 3 ? '?' : (i % 3 == 0 ? 'B' : 'A');
            const std::uint32_t reference = kind == 0 ? ++orders : ++exchange[connection];
            const Message record(user, connection, kinds[kind], reference, i, i + 1);
            const auto late_one = std::find_if(late.begin(), late.end(), [&](const Late& l) {
                return kind != 0 && connection == 0 && l.reference == reference;
            });
            if (late_one != late.end()) {
                held.emplace_back(i + late_one->after, record);
            } else {
                day.log->Put(record);
            }
            for (auto it = held.begin(); it != held.end();) {
                if (it->first > i) {
                    ++it;
                    continue;
                }
                day.log->Put(it->second);
                it = held.erase(it);
            }
        }
        for (const auto& [due, record] : held) {
            day.log->Put(record);
        }
        day.queries = std::make_unique<MessageLogQueries>(module_, directory + "/", day.log);
        return day;
    }

    struct Answer {
        std::vector<std::u16string> texts;
        std::vector<ULONG> ids;
    };
    // What a query after `after` selects, from a walk of every record of the day: all in the
    // log's order, or with a positive count that many of the lowest ids, in id order.
    static Answer Walked(const Day& day, std::uint8_t connection, std::uint8_t user,
                         std::uint32_t after, LONG count = 0) {
        std::vector<std::pair<ULONG, std::u16string>> selected;
        for (auto it = day.log->begin(); it != day.log->end(); ++it) {
            const Message record = *it;
            if (BrokerSelects(record, connection, user, after)) {
                selected.emplace_back(record.Reference(), mvr::text::Widen(record.Text()));
            }
        }
        if (count > 0) {
            std::stable_sort(selected.begin(), selected.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            selected.resize(std::min(selected.size(), static_cast<std::size_t>(count)));
        }
        Answer answer;
        for (auto& [id, text] : selected) {
            answer.ids.push_back(id);
            answer.texts.push_back(std::move(text));
        }
        return answer;
    }
    static Answer Query(const Day& day, std::uint8_t connection, std::uint8_t user,
                        std::uint32_t after, LONG count) {
        SAFEARRAY* out[4] = {};
        EXPECT_EQ(day.queries->LogGetMessages(connection, user, after, count, &out[0], &out[1],
                                              &out[2], &out[3]),
                  S_OK);
        std::vector<mvr::SafeArray> arrays;
        for (auto* array : out) {
            arrays.emplace_back(array);
        }
        Answer answer{Texts(arrays[0].Get()), {}};
        for (const LONG id : Values<LONG>(arrays[1].Get())) {
            answer.ids.push_back(static_cast<ULONG>(id));
        }
        EXPECT_EQ(Values<ULONGLONG>(arrays[2].Get()).size(), answer.ids.size());
        return answer;
    }

    std::vector<Day> days_;
};

// Whatever the id and the count, a broker's query gives what a walk of the whole day selects
// after that id: all of it in the log's order, or with a count that many of the lowest ids.
TEST_F(BusyDayTest, AQueryAfterAnIdGivesWhatAWalkOfTheWholeDaySelects) {
    for (const Day& day : days_) {
        for (const std::uint8_t connection : {0, 1, 2}) {
            for (const std::uint8_t user : {'A', 'B'}) {
                for (const std::uint32_t after :
                     {0u, 1u, 300u, 699u, 1200u, 1600u, 2100u, 2142u, 4000u}) {
                    for (const LONG count : {0, -1, 1, 7, 1000, 100000}) {
                        SCOPED_TRACE(day.name + ": " + std::to_string(connection) + " " +
                                     static_cast<char>(user) + " after " + std::to_string(after) +
                                     " count " + std::to_string(count));
                        const Answer walked = Walked(day, connection, user, after, count);
                        const Answer answer = Query(day, connection, user, after, count);
                        EXPECT_EQ(answer.ids, walked.ids);
                        EXPECT_EQ(answer.texts, walked.texts);
                    }
                }
            }
        }
    }
}

// A broker that asks a piece at a time, each from the last id it took, until a piece comes
// back short, gets the whole of what one query without a count gives, each message once and
// in id order, those stored late included.
TEST_F(BusyDayTest, PiecesFromTheLastIdTakenMakeTheWholeAnswer) {
    for (const Day& day : days_) {
        SCOPED_TRACE(day.name);
        for (const LONG piece_size : {1, 100, 1024}) {
            Answer whole = Walked(day, 0, 'A', 0, kRecords);
            ASSERT_GT(whole.ids.size(), 10u * 100);
            Answer pieces;
            for (std::uint32_t after = 0;;) {
                const Answer piece = Query(day, 0, 'A', after, piece_size);
                ASSERT_LE(piece.ids.size(), static_cast<std::size_t>(piece_size));
                pieces.ids.insert(pieces.ids.end(), piece.ids.begin(), piece.ids.end());
                pieces.texts.insert(pieces.texts.end(), piece.texts.begin(), piece.texts.end());
                if (piece.ids.size() < static_cast<std::size_t>(piece_size)) {
                    break;
                }
                after = piece.ids.back();
            }
            EXPECT_EQ(pieces.ids, whole.ids) << "pieces of " << piece_size;
            EXPECT_EQ(pieces.texts, whole.texts) << "pieces of " << piece_size;
        }
    }
}

// A query after an id reads from its index's checkpoint, not from the day's first record:
// a record damaged once it was indexed, far before the id, does not end the answer.
TEST_F(BusyDayTest, AQueryAfterAnIdDoesNotReadTheDayFromItsStart) {
    constexpr std::uint32_t kAfter = 2000;
    for (const Day& day : days_) {
        SCOPED_TRACE(day.name);
        const Answer walked = Walked(day, 0, 'A', kAfter);
        const Answer lowest = Walked(day, 0, 'A', kAfter, 10);
        ASSERT_FALSE(walked.ids.empty());
        EXPECT_EQ(Query(day, 0, 'A', kAfter, 0).ids, walked.ids);
        {
            // The first record's opening mark.
            std::fstream file(day.log->Path(), std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(4);
            file.put('X');
        }
        ASSERT_TRUE(day.log->begin() == day.log->end())
            << "the day is no longer walked from its start";
        const Answer answer = Query(day, 0, 'A', kAfter, 0);
        EXPECT_EQ(answer.ids, walked.ids);
        EXPECT_EQ(answer.texts, walked.texts);
        EXPECT_EQ(Query(day, 0, 'A', kAfter, 10).ids, lowest.ids);
    }
}

} // namespace
} // namespace mvr4::server::test
