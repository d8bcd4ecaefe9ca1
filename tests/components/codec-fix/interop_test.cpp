// Interoperability with a real FIX engine: QuickFIX (the fix_peer program) makes FIX 4.4
// texts that Parse must accept with the same fields, and must accept Format's texts
// with their BodyLength and CheckSum validated.
#include "codec_fixture.h"

#include "interfaces/message_kinds.h"
#include "platform/process/process.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace mvr::fix::testing {
namespace {

using namespace std::chrono_literals;

// Runs fix_peer with `mode` and `input` on its standard input, collecting its output;
// a peer that overstays its time is stopped.
process::Result RunPeer(const char* mode, const std::string& input) {
    const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fix_peer";
    process::Options options;
    options.argv = {program.string(), mode};
    options.input = input;
    options.capture_output = true;
    options.timeout = 30s;
    return process::Run(options);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A FIELDS value as the tests write values: "%01" (SOH) as '|', "%25" and "%0A" as
// the characters they stand for.
std::string Unescaped(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            const std::string_view code = value.substr(i + 1, 2);
            out.push_back(code == "01" ? '|' : code == "0A" ? '\n' : '%');
            i += 2;
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

// A FIELDS line as sorted pairs.
Fields SortedFields(std::string_view list) {
    Fields out;
    std::size_t pos = 0;
    while (pos < list.size()) {
        const std::size_t end = list.find('\x01', pos);
        const std::string_view field = list.substr(pos, end - pos);
        const std::size_t eq = field.find('=');
        out.emplace_back(std::stoi(std::string(field.substr(0, eq))),
                         Unescaped(field.substr(eq + 1)));
        pos = end == std::string_view::npos ? list.size() : end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

Fields Sorted(Fields fields) {
    std::sort(fields.begin(), fields.end());
    return fields;
}

std::string Narrow(std::u16string_view text) {
    std::string out;
    for (const char16_t c : text)
        out.push_back(static_cast<char>(c));
    return out;
}

std::u16string Widen(std::string_view text) {
    std::u16string out;
    for (const char c : text)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
}

class InteropTest : public CodecFixture {
protected:
    std::string FormatRaw(ISMessage* message) {
        Bstr text;
        EXPECT_EQ(codec_->Format(message, CLIENT_SIDE, text.Put()), S_OK);
        return Narrow(text.View());
    }
};

TEST_F(InteropTest, QuickFixTextsParseWithTheSameFields) {
    const process::Result run = RunPeer("make", "");
    ASSERT_TRUE(run.ok()) << run.output;
    const auto lines = Lines(run.output);
    ASSERT_EQ(lines.size(), 12u);
    const MessageType kinds[] = {LOGON_MESSAGE_TYPE,          HEARTBEAT_MESSAGE_TYPE,
                                 kinds::ORDER_SINGLE,         kinds::EXECUTION_REPORT,
                                 kinds::ORDER_CANCEL_REQUEST, LOGON_MESSAGE_TYPE};
    for (std::size_t i = 0; i < 6; ++i) {
        const std::string& text = lines[2 * i];
        const std::string& fields = lines[2 * i + 1];
        ASSERT_EQ(text.rfind("TEXT ", 0), 0u);
        ASSERT_EQ(fields.rfind("FIELDS ", 0), 0u);
        Consumed message;
        ASSERT_EQ(Parse(Widen(text.substr(5)), message), S_OK) << Readable(Widen(text));
        MessageType type{};
        ASSERT_EQ(message->get_Type(&type), S_OK);
        EXPECT_EQ(type, kinds[i]);
        EXPECT_EQ(Sorted(FieldsOf(message.Get())), SortedFields(fields.substr(7)));
    }
    // The last Logon's RawData holds SOH and a Password lookalike: one field, as
    // QuickFIX wrote it.
    EXPECT_THAT(lines[11], ::testing::HasSubstr("96=abc%01554=forged\x01"));
    EXPECT_TRUE(config_->Reports().empty());
}

TEST_F(InteropTest, QuickFixAcceptsFormattedTexts) {
    const std::vector<std::pair<MessageType, Fields>> messages = {
        {LOGON_MESSAGE_TYPE,
         {{49, "GATEWAY"},
          {56, "CLIENT1"},
          {34, "1"},
          {52, "20261213-13:45:01.123"},
          {98, "0"},
          {108, "30"}}},
        {HEARTBEAT_MESSAGE_TYPE,
         {{49, "GATEWAY"}, {56, "CLIENT1"}, {34, "2"}, {52, "20261213-13:45:02"}}},
        {kinds::ORDER_SINGLE,
         {{11, "ORD-1"},
          {49, "CLIENT1"},
          {56, "GATEWAY"},
          {34, "3"},
          {52, "20261213-13:45:03"},
          {21, "1"},
          {55, "ALPHA"},
          {54, "1"},
          {60, "20261213-13:45:03"},
          {38, "1500"},
          {40, "2"},
          {44, "12.345"},
          {58, "caf\xe9 \xa3"},
          {10001, "exchange-only"}}},
        {kinds::EXECUTION_REPORT,
         {{37, "EX-1"},
          {17, "E-1"},
          {150, "0"},
          {39, "0"},
          {55, "ALPHA"},
          {54, "1"},
          {151, "1500"},
          {14, "0"},
          {6, "0"},
          {49, "GATEWAY"},
          {56, "CLIENT1"},
          {34, "4"},
          {52, "20261213-13:45:04"},
          {58, ""}}},
        {LOGON_MESSAGE_TYPE,
         {{49, "GATEWAY"},
          {56, "CLIENT1"},
          {34, "6"},
          {52, "20261213-13:45:06"},
          {98, "0"},
          {108, "30"},
          {95, "14"},
          {96, "abc|554=forged"}}},
        {kinds::ORDER_CANCEL_REQUEST,
         {{41, "ORD-1"},
          {11, "CXL-2"},
          {54, "1"},
          {60, "20261213-13:45:05"},
          {49, "CLIENT1"},
          {56, "GATEWAY"},
          {34, "5"},
          {52, "20261213-13:45:05"}}},
    };
    std::string input;
    std::vector<Fields> expected;
    for (const auto& [type, fields] : messages) {
        Consumed message = Build(type, fields);
        input += FormatRaw(message.Get()) + "\n";
        Fields sent;
        for (const auto& field : fields)
            if (field.first < 6002)
                sent.push_back(field);
        sent.emplace_back(35, Narrow(kinds::MsgTypeOfKind(type)));
        expected.push_back(Sorted(sent));
    }
    const process::Result run = RunPeer("check", input);
    ASSERT_TRUE(run.ok());
    const auto lines = Lines(run.output);
    ASSERT_EQ(lines.size(), 2 * messages.size()) << run.output;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(lines[2 * i], "OK " + Narrow(kinds::MsgTypeOfKind(messages[i].first)));
        EXPECT_EQ(SortedFields(lines[2 * i + 1].substr(7)), expected[i]);
    }
}

TEST_F(InteropTest, QuickFixAcceptsItsOwnTextsFormattedAgain) {
    const process::Result made = RunPeer("make", "");
    ASSERT_TRUE(made.ok());
    std::string input;
    for (const std::string& line : Lines(made.output)) {
        if (line.rfind("TEXT ", 0) != 0)
            continue;
        Consumed message;
        ASSERT_EQ(Parse(Widen(line.substr(5)), message), S_OK);
        input += FormatRaw(message.Get()) + "\n";
    }
    const process::Result checked = RunPeer("check", input);
    ASSERT_TRUE(checked.ok());
    const auto lines = Lines(checked.output);
    ASSERT_EQ(lines.size(), 12u);
    for (std::size_t i = 0; i < lines.size(); i += 2)
        EXPECT_EQ(lines[i].rfind("OK ", 0), 0u) << lines[i];
}

TEST_F(InteropTest, QuickFixRefusesAWrongLengthOrCheckSum) {
    // The counterparty does check: the same text with one length or checksum digit
    // changed is refused.
    Consumed message = Build(HEARTBEAT_MESSAGE_TYPE, {{49, "GATEWAY"}, {56, "CLIENT1"}});
    const std::string text = FormatRaw(message.Get());
    std::string wrong_length = text;
    wrong_length[std::string_view(wrong_length)
                     .find("\x01"
                           "9=") +
                 3] += 1;
    std::string wrong_sum = text;
    wrong_sum[wrong_sum.size() - 2] = wrong_sum[wrong_sum.size() - 2] == '0' ? '1' : '0';
    const process::Result run =
        RunPeer("check", text + "\n" + wrong_length + "\n" + wrong_sum + "\n");
    ASSERT_TRUE(run.ok());
    const auto lines = Lines(run.output);
    ASSERT_EQ(lines.size(), 4u) << run.output;
    EXPECT_EQ(lines[0], "OK 0");
    EXPECT_THAT(lines[2], ::testing::HasSubstr("BodyLength"));
    EXPECT_THAT(lines[3], ::testing::HasSubstr("CheckSum"));
}

} // namespace
} // namespace mvr::fix::testing
