// libFuzzer target for the exchange codec. Each input is taken as 8-bit text (one
// character per byte) and given to the component, loaded by class id as in the tests:
// GetMessageLength, and Parse, whose message must carry the whole text, then Format of
// what Parse made. The same text then goes through every converter in both directions,
// as a field at each width the layouts use, over a real message. Any other outcome
// than a clean result or a refusal aborts.
#include "components/codec-exchange/codec_flags.h"
#include "components/codec-exchange/converters.h"
#include "interfaces/classes.h"
#include "interfaces/protocol.h"
#include "platform/com/activation.h"
#include "tests/components/codec-fix/config_double.h"
#include "tests/support/temp_dir.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using mvr::fix::testing::ConfigDouble;
using namespace mvr::xc;

// Prints which check failed to stderr and aborts, so libFuzzer keeps the input that led there as a
// crash.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "exchange_codec_fuzz: %s\n", what);
    std::abort();
}

// Members are initialised in declaration order, so the temporary directory and its environment
// exist before the config double is made and before the constructor registers components.
struct Harness {
    mvr::test::TempDir dir{"exchange-codec-fuzz", mvr::test::TempEnv::RegistryAndEventLog};
    mvr::ComPtr<ConfigDouble> config = ConfigDouble::Create();
    mvr::ComPtr<IProtocol> codec;

    Harness() {
        // Libraries are looked up beside the running executable, found through /proc/self/exe, so
        // the target does not depend on the working directory.
        const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        // A library that does not load, lacks DllRegisterServer, or fails to register leads to an
        // abort before any input is run.
        for (const char* name : {"libParcel.so", "libMVR5_Protocol.so"}) {
            void* library = dlopen((bin / name).c_str(), RTLD_NOW);
            auto reg =
                library ? reinterpret_cast<DllRegisterServerFn>(dlsym(library, "DllRegisterServer"))
                        : nullptr;
            if (!reg || FAILED(reg()))
                Fail("cannot register a component");
        }
        // These entries are written before CoCreateInstance and Initialize, and Initialize is
        // handed this same config double.
        config->SetString(u"", u"Parcel", u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}");
        const std::u16string section = u"Protocols\\{F39BB396-2B27-411E-BFE2-32B49F2C3D56}";
        config->SetString(section, u"DefaultValues", u"44=1|");
        config->SetNumber(section, u"ExportCX", 1);
        config->SetString(section, u"ExportedCX", u"CC");
        // Failure to create or to initialise the codec aborts, so every input runs against a codec
        // that initialised.
        if (FAILED(CoCreateInstance(mvr::classes::kCTCI3_Protocol.clsid, nullptr, CLSCTX_ALL,
                                    IProtocol::iid, codec.PutVoid())))
            Fail("cannot create the codec");
        const mvr::Bstr scheduler(u"Fuzz");
        if (FAILED(codec->Initialize(config.Get(), scheduler.Get())))
            Fail("cannot initialise the codec");
    }

    // A new, initialised message; the caller ends and releases it.
    ISMessage* NewMessage() const {
        // Each call makes a fresh message; only a failure to create it aborts.
        ISMessage* message = nullptr;
        if (FAILED(CoCreateInstance(mvr::classes::kParcel.clsid, nullptr, CLSCTX_ALL,
                                    ISMessage::iid, reinterpret_cast<void**>(&message))))
            Fail("cannot create a message");
        const mvr::Bstr empty(u"");
        message->Initialize(config.Get(), empty.Get(), APPLICATION_MESSAGE_TYPE, CLIENT_SIDE,
                            empty.Get(), 0, empty.Get());
        return message;
    }
};

// The function-local static builds the harness on the first input only, and every later input
// shares its codec, config and directory.
Harness& TheHarness() {
    static Harness harness;
    return harness;
}

// Terminate comes before Release; every message in this file is ended this way.
void Release(ISMessage* message) {
    message->Terminate();
    message->Release();
}

// RunConverters skips whichever direction of an entry is null.
constexpr Converter kAll[] = {
    MessageTypeTB_FC,
    MessageTypeTC_FC,
    MVRMsgType_FC,
    CSDAccountId_FC,
    MaxShow_FC,
    QuoteEntries_FC,
    ZeroPadded_FC,
    StopSecurityID_FC,
    ReservedTD_FC,
    CancelReasonCode_FC,
    PhaseId_FC,
    EditType_FC,
    DuplFlag_FC,
    SDivFlag_FC,
    ContraMemberId_FC,
    MarketBoardIds_FC,
    Price_FC,
    Volume_FC,
    CreditLimit_FC,
    Timestamp_FC,
    ExpirationDate_FC,
    SpecialInstructions_FC,
    OrderLifetime_FC,
    PriceTypeLifetime_FC,
    OrderStatus_FC,
    OrderNumberDate_FC,
    CancelSource_FC,
    ChangedSource_FC,
    TradeStatus8_FC,
    TradeStatusAE_FC,
    TradeStatusAR_FC,
    DirectElectronicAccess_FC,
    TradingCapacity_FC,
    OrderRelFlag_FC,
    LastLiquidityIndicator_FC,
    QuoteSource_FC,
    SessionStatusCC_FC,
    PartyIDs_FC,
    CancelPartyIDs_FC,
    TradeSides_FC,
    CrossSides_FC,
    QuoteSide_FC,
    Side_FC,
    ShortSellFlag_FC,
    SecurityGroups_FC,
    QuoteRequestInstrument_FC,
    PriceAlarm_FC,
    SuspensionText_FC,
    NoticeText_FC,
    CreditLimitText_FC,
    OrderAttributes_FC,
    WaiverIndicator_FC,
    TPZMessage_FC,
    RejectReasonText,
    QuoteRejectReason_FC,
    OriginalMessage_FC,
};
// Runs from zero to a width far above the rest, so each converter meets widths both below and
// above the length of short texts.
constexpr int kWidths[] = {0, 1, 2, 3, 4, 8, 9, 12, 14, 16, 20, 400};

// Every converter over the text, both ways; the fields it reads are the text too.
void RunConverters(const Harness& harness, const std::u16string& text) {
    ISMessage* message = harness.NewMessage();
    // Sets and reads in RunConverters go to a real message object.
    const MessageFields fields(message);
    // Each listed field gets at most the first 20 characters of the text; an empty text sets them
    // all to empty.
    for (
        const FieldID id :
        {OrdType,         StopSymbolType,   OrderStatus,    ZarixExecID,       Side,
         LeavesQty,       OrderQty,         ZarixMsgType,   ZarixQuoteStatus,  SpecialConditions,
         ExpireTime,      SecurityID,       NoQuoteEntries, ZarixSide,         ShortSellFlag,
         ZarixSecurityID, ZarixAlarmReason, ZarixAlarmType, ZarixVenueID,      TradeReportTransType,
         TradeReportType, XmlData,          ZarixClOrdID,   ZarixCxlRejReason, RejectReasonCode})
        fields.Set(id, text.substr(0, 20));
    // Groups whose counts and members come from the text, so that the walks over them
    // meet every count and order of members.
    constexpr FieldID kGroups[] = {NoPartyIDs,         PartyID,           PartyIDSource,
                                   PartyRole,          NoSides,           Side,
                                   PartyRoleQualifier, NoOrderAttributes, OrderAttributeType,
                                   OrderAttributeValue};
    // Each of the first 24 characters picks a group id by its value modulo the ten ids, and that
    // field gets the character and the next one. For text "AB", 'A' (65) gives index 5, Side, set
    // to "AB"; 'B' (66) gives index 6, PartyRoleQualifier, set to "B".
    for (std::size_t i = 0; i < text.size() && i < 24; ++i)
        fields.Set(kGroups[text[i] % std::size(kGroups)], text.substr(i, 2));
    // One scratch buffer serves every parse and is cleared before each.
    std::u16string scratch;
    for (const Converter& converter : kAll) {
        for (const int field_width : kWidths) {
            // width is reset before both the parse and the format, so the format sees field_width
            // whatever the parse left in it.
            int width = field_width;
            scratch.clear();
            ParseCall parse{ZarixNotUsedTagId, u"Field", text, scratch, width, fields};
            if (converter.parse)
                converter.parse(parse);
            width = field_width;
            // A fresh writer for each format keeps one converter's output from reaching the next.
            TextWriter out;
            FormatCall format{ZarixNotUsedTagId,
                              u"DisclosedVolume",
                              std::u16string_view(text),
                              out,
                              width,
                              fields};
            // The results of both directions are ignored: a refusal is as acceptable as a success.
            if (converter.format)
                converter.format(format);
        }
    }
    Release(message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& harness = TheHarness();
    IProtocol* codec = harness.codec.Get();
    // Each byte widens to one char16_t, so byte 0xE9 becomes U+00E9 and NUL bytes stay in the
    // text.
    const std::u16string text(data, data + size);
    const mvr::Bstr bstr(text);

    // Only an S_OK result is held to the range 0 to 500; any other result skips the check.
    INT length = -1;
    if (codec->GetMessageLength(bstr.Get(), &length) == S_OK && (length < 0 || length > 500))
        Fail("GetMessageLength out of bounds");

    ISMessage* message = nullptr;
    const HRESULT hr = codec->Parse(bstr.Get(), SERVER_SIDE, &message);
    // Success must come with a message and failure without one; either mismatch aborts.
    if (SUCCEEDED(hr) != (message != nullptr))
        Fail("Parse result and message disagree");
    if (message) {
        mvr::Variant original;
        // The stored original must equal the text up to its first NUL, or all of it when there is
        // none, since substr clamps npos. For "ab\0c" it must be "ab".
        if (message->GetValueByID(ZarixOriginalMessage, &original) != S_OK ||
            mvr::BstrView(original.bstrVal) !=
                std::u16string_view(text).substr(0, text.find(u'\0')))
            Fail("the parsed message does not carry its text");
        mvr::Bstr formatted;
        // The formatted text and the result are discarded; the call only has to return.
        codec->Format(message, CLIENT_SIDE, formatted.Put());
        Release(message);
    }
    // The flags come from the input size so both settings get exercised; a 6-byte input sets both,
    // a 7-byte input neither.
    ProcessFlags().volume_as_int = size % 2 == 0;
    ProcessFlags().summer_time = size % 3 == 0;
    RunConverters(harness, text);
    // Reports gathered during this input are cleared so they do not pile up across the run.
    harness.config->ClearReports();
    return 0;
}
