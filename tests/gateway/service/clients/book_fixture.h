/*
 * Gives each test its own temporary registry and event log, creates the service key in it, and
 * builds UserBook instances over that key. The module's notifier collects every report, its
 * HRESULT and text, under one lock and then hands it to the current book's NotifyAdminsError.
 * Tests write ValidClients, strings and Algo entries first, then call MakeBook or LoadedBook. The
 * fixture holds one book at a time, replacing the previous one, and terminates it at teardown.
 */
#pragma once
// A client book over a test registry of its own, with the reports it makes collected and
// passed on to its administrators as the gateway does.
#include "tests/gateway/service/clients/recording_sink.h"
#include "tests/support/temp_dir.h"

#include "gateway/service/clients/user_book.h"
#include "interfaces/gateway_errors.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace mvr4::server::test {

struct Reported {
    HRESULT hr;
    std::u16string text;
};

class BookFixture : public ::testing::Test {
protected:
    BookFixture() : dir_("mvr-book", mvr::test::TempEnv::RegistryAndEventLog) {
        key_ = CreateKey(kServiceKeyPath);
        module_.SetNotifier([this](HRESULT hr, BSTR text) {
            {
                std::lock_guard lock(reports_mutex_);
                reports_.push_back({hr, std::u16string(mvr::BstrView(text))});
            }
            // Passed on outside the lock, as the gateway does: the book may report again
            // while it passes a report on.
            std::shared_ptr<UserBook> book;
            {
                std::lock_guard lock(book_mutex_);
                book = book_;
            }
            // With no book made yet, or after DropBook, the report is only collected and the
            // notifier answers S_OK.
            return book ? book->NotifyAdminsError(mvr::BstrView(text), hr) : S_OK;
        });
    }
    // Terminates the book first, then gives up the fixture's reference under the lock.
    ~BookFixture() override {
        if (book_) {
            book_->Terminate();
        }
        std::shared_ptr<UserBook> book;
        {
            std::lock_guard lock(book_mutex_);
            book.swap(book_);
        }
    }

    // Lets the fixture's reference to the book go (a thread left inside a call may hold
    // the book's parts a while longer).
    void DropBook() {
        std::shared_ptr<UserBook> book;
        std::lock_guard lock(book_mutex_);
        book.swap(book_);
    }

    static mvr::registry::UniqueKey CreateKey(std::u16string_view path) {
        HKEY raw = nullptr;
        const std::u16string name(path);
        // EXPECT_EQ, not ASSERT_EQ, because gtest's ASSERT macros cannot return a value; on
        // failure raw stays nullptr and an empty key is returned.
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &raw, nullptr),
                  0);
        return mvr::registry::UniqueKey(raw);
    }
    void SetText(std::u16string_view name, std::u16string_view text) {
        ASSERT_EQ(mvr::registry::SetStringValue(key_.get(), std::u16string(name).c_str(), text), 0);
    }
    // Builds REG_MULTI_SZ data: each entry ends in a nul, and one more nul closes the list.
    // {u"HA:A"} gives "HA:A\0\0", 6 char16_t or 12 bytes; an empty list gives a single nul.
    void SetClients(const std::vector<std::u16string>& entries) {
        std::u16string data;
        for (const auto& entry : entries) {
            data.append(entry).push_back(u'\0');
        }
        data.push_back(u'\0');
        ASSERT_EQ(RegSetValueExW(key_.get(), u"ValidClients", 0, REG_MULTI_SZ,
                                 reinterpret_cast<const BYTE*>(data.data()),
                                 static_cast<DWORD>(data.size() * sizeof(char16_t))),
                  0);
    }
    void SetAlgo(std::u16string_view entry, const std::u16string* clsid, DWORD active) {
        auto key = CreateKey(std::u16string(kServiceKeyPath) + u"\\private\\Algo\\" +
                             std::u16string(entry));
        ASSERT_EQ(mvr::registry::SetDWORDValue(key.get(), u"Active", active), 0);
        // CLSID is written only when given, so a test can leave an Algo entry without one.
        if (clsid) {
            ASSERT_EQ(mvr::registry::SetStringValue(key.get(), u"CLSID", *clsid), 0);
        }
    }

    UserBook& MakeBook(UserBookOptions options = {}) {
        auto book = std::make_shared<UserBook>(module_, key_.get(), std::move(options));
        std::shared_ptr<UserBook> old;
        {
            std::lock_guard lock(book_mutex_);
            // The replaced book stays alive in `old` until the function returns, so it is
            // destroyed outside the lock. The returned reference lasts only until the next
            // MakeBook or DropBook.
            old = std::exchange(book_, book);
        }
        return *book;
    }
    // A book loaded from the given clients.
    UserBook& LoadedBook(const std::vector<std::u16string>& clients, UserBookOptions options = {}) {
        SetClients(clients);
        auto& book = MakeBook(std::move(options));
        EXPECT_EQ(book.Initialize(), S_OK);
        return book;
    }

    // Returns a copy, so callers iterate without holding the lock while new reports arrive.
    std::vector<Reported> Reports() const {
        std::lock_guard lock(reports_mutex_);
        return reports_;
    }
    bool WasReported(std::u16string_view part) const {
        for (const auto& report : Reports()) {
            if (report.text.find(part) != std::u16string::npos) {
                return true;
            }
        }
        return false;
    }
    void ClearReports() {
        std::lock_guard lock(reports_mutex_);
        reports_.clear();
    }

    mvr::test::TempDir dir_;
    mvr::registry::UniqueKey key_;
    mvr4::CKOVModule module_{u"KOV_Service"};
    mutable std::mutex reports_mutex_;
    std::vector<Reported> reports_;
    std::mutex book_mutex_;
    std::shared_ptr<UserBook> book_;
};

} // namespace mvr4::server::test
