// KOV_Service at the remote layer's default memory bounds, asked by an administrator for a
// whole busy day: a data log of the default size, full of records of 150 characters.
#include "gateway/service/service_config.h"
#include "interfaces/classes.h"
#include "interfaces/gateway_errors.h"
#include "quillion/store/data_log.h"
#include "tests/gateway/service/gateway_program.h"
#include "tests/platform/rpc/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace mvr4::server {
namespace {

using namespace program;
using mvr::rpc::test::PeakResident;
using test::TakeError;

constexpr char kDay[] = "20240102";
constexpr std::size_t kTextBytes = 150;
// What a client waits for the answer here: the server's bounds are the defaults, but the
// sanitizer builds take their time over half a million records.
constexpr DWORD kClientCallTimeoutMs = 600000;

// Fills the log of `day` in `directory`, of the default size, with replies of broker '1'
// of `kTextBytes` characters each: the records it took.
std::size_t FillDay(const std::filesystem::path& directory) {
    DataLog log(DataLogFileName(directory.string() + "/", kDay),
                DWORD{kDataLogSizeRule.missing} << 20);
    std::size_t records = 0;
    std::string text(kTextBytes, '0');
    text.replace(0, 2, "TB");
    for (;; ++records) {
        const std::string number = std::to_string(records);
        text.replace(kTextBytes - number.size(), number.size(), number);
        if (log.Put(version_2_0::Message('1', 0, text, static_cast<std::uint32_t>(records), records,
                                         records + 1)) == DataLog::npos)
            return records;
    }
}

// The gateway with a full day of records, and an administrator of it.
class WholeDayTest : public ClientRoadTest {
protected:
    void StartWithAFullDay() {
        SetGroups(false, true);
        records_ = FillDay(dir_.Path());
        ASSERT_GT(records_, 500000u);
        const mvr::registry::UniqueKey client(service_test::CreateKey(
            HKEY_LOCAL_MACHINE, std::u16string(mvr::rpc::kClientServersKey) + u"\\gw"));
        registry_.SetDword(u"CallTimeout", kClientCallTimeoutMs, client.get());
        ASSERT_NO_FATAL_FAILURE(StartAndLogIn());
        admin_ = test::ActivateOnGw<IAdmin>(mvr::classes::kAdmin.clsid);
        ASSERT_TRUE(admin_);
        // An administrator registered without a callback is refused its queries.
        ASSERT_EQ(test::RegisterAdmin(*admin_, machine_, sink_.Get()), S_OK)
            << TakeError().description;
    }

    std::size_t records_ = 0;
    mvr::ComPtr<IAdmin> admin_;
    mvr::ComPtr<test::ClientSink> sink_ = test::ClientSink::Create();
};

// A whole default-size day (more than half a million records) is an answer of about
// 190 MiB on the wire: at the default bounds an administrator gets every record of it.
TEST_F(WholeDayTest, AnAdministratorFetchesAWholeFullDayAtTheDefaultBounds) {
    ASSERT_NO_FATAL_FAILURE(StartWithAFullDay());
    auto& admin = admin_;
    const std::size_t records = records_;
    const std::size_t before = PeakResident(gateway_->Pid());
    const mvr::Bstr date(mvr::text::FromUtf8(kDay));
    SAFEARRAY *texts = nullptr, *connections = nullptr, *ids = nullptr, *created = nullptr,
              *sent = nullptr, *users = nullptr;
    const HRESULT hr =
        admin->GetLostMessages(date.Get(), 0, &texts, &connections, &ids, &created, &sent, &users);
    const mvr::SafeArray owned[] = {mvr::SafeArray(texts), mvr::SafeArray(connections),
                                    mvr::SafeArray(ids),   mvr::SafeArray(created),
                                    mvr::SafeArray(sent),  mvr::SafeArray(users)};
    ASSERT_EQ(hr, S_OK) << TakeError().description;
    for (const auto& array : owned) {
        ASSERT_TRUE(array.Get());
        EXPECT_EQ(array.Get()->rgsabound[0].cElements, records);
    }
    RecordProperty("records", static_cast<int>(records));
    RecordProperty("peak_growth_mib",
                   static_cast<int>((PeakResident(gateway_->Pid()) - before) >> 20));

    ASSERT_EQ(admin->Unregister(), S_OK);
    admin = {};
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(std::chrono::seconds(60)), 0) << AllLogged();
}

// A stop while an administrator's query of a whole day is under way ends the query at its
// next record: the gateway goes at once, not once the day has been gathered, and the client
// is told why (or, should the query's answer not have reached its connection when the
// server stops, that the server stopped).
TEST_F(WholeDayTest, AStopEndsAWholeDaysQueryUnderWay) {
    ASSERT_NO_FATAL_FAILURE(StartWithAFullDay());
    auto& admin = admin_;

    const std::size_t before = PeakResident(gateway_->Pid());
    HRESULT hr = E_PENDING;
    test::ErrorText error;
    std::atomic<bool> answered{false};
    std::thread query([&] {
        const mvr::Bstr date(mvr::text::FromUtf8(kDay));
        SAFEARRAY* out[6] = {};
        hr = admin->GetLostMessages(date.Get(), 0, &out[0], &out[1], &out[2], &out[3], &out[4],
                                    &out[5]);
        error = TakeError();
        for (auto* array : out)
            mvr::SafeArray owned(array);
        answered = true;
    });
    // Under way: the answer being made takes the gateway's memory.
    constexpr std::size_t kUnderWay = std::size_t{32} << 20;
    while (!answered && PeakResident(gateway_->Pid()) < before + kUnderWay)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(answered) << "answered before the stop";
    const auto stopped = std::chrono::steady_clock::now();
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(std::chrono::seconds(60)), 0) << AllLogged();
    RecordProperty("stop_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - stopped)
                                        .count()));
    query.join();
    EXPECT_TRUE(Logged("KOV_ServiceModule::LogGetMessages(user): The service module is going "
                       "down; the query was ended."))
        << AllLogged();
    RecordProperty("told_why", hr == KOV_E_ILLEGAL_STATE ? 1 : 0);
    if (hr == KOV_E_ILLEGAL_STATE) {
        EXPECT_EQ(error.description,
                  "*S* The message log query was ended: the Service Module is going down.");
    } else {
        EXPECT_EQ(hr, RPC_E_DISCONNECTED) << std::hex << hr << " " << error.description;
        EXPECT_EQ(error.description, "the call was ended unanswered: the server is stopping");
    }
}

} // namespace
} // namespace mvr4::server
