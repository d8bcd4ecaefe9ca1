// The message object beyond single operations: registration, the reference-count
// rule, snapshots, null arguments and re-initialisation.
#include "tests/components/messages/parcel_fixture.h"

#include "interfaces/field.h"
#include "interfaces/field_id.h"
#include "platform/com/enumvariant.h"
#include "platform/com/errorinfo.h"
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <vector>

namespace mvr::parcel::testing {
namespace {

using namespace std::literals;

// Each test gets a fresh message, set up as a server-side application message named NewOrderSingle
// whose creator is FIX_Protocol; tests that need no message terminate and drop it themselves.
class MessageObject : public ParcelFixture {
protected:
    void SetUp() override {
        ParcelFixture::SetUp();
        message_ = NewMessage();
        ASSERT_TRUE(message_);
        ASSERT_EQ(message_->Initialize(nullptr, Bstr(u"S1").Get(), APPLICATION_MESSAGE_TYPE,
                                       SERVER_SIDE, Bstr(u"NewOrderSingle").Get(), 30,
                                       Bstr(u"FIX_Protocol").Get()),
                  S_OK);
    }
    // message_ may already be empty when a test released it itself; a live one is terminated
    // before its reference goes, the order every test here follows.
    void TearDown() override {
        if (message_) {
            message_->Terminate();
            message_.Reset();
        }
        ParcelFixture::TearDown();
    }

    // Appends a string field: position -1 means append, an empty name is passed as a null BSTR,
    // and the length given is the value's count of UTF-16 units.
    HRESULT Append(FieldID id, std::u16string_view value, std::u16string_view name = {}) {
        Variant v(value);
        return message_->SetField(name.empty() ? nullptr : Bstr(name).Get(), id, STRING_FIELD_TYPE,
                                  -1, LONG(value.size()), &v);
    }

    ComPtr<ISMessage> message_;
};

// Reads one REG_SZ value, a null name meaning the key's default value; the two marker texts tell a
// missing key from a missing or non-string value in a failure message.
std::u16string RegString(HKEY root, const std::u16string& key, const char16_t* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return u"<no key>";
    char16_t buffer[256] = {};
    // RegQueryValueExW takes and returns the size in bytes, here 512 for 256 UTF-16 units.
    DWORD size = sizeof(buffer);
    DWORD type = 0;
    const LSTATUS status =
        RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return u"<no value>";
    return buffer;
}

TEST_F(MessageObject, RegistrationNamesTheClassAndItsLibrary) {
    CLSID clsid{};
    // The versioned and the version-independent ProgID must both lead to the same class id.
    ASSERT_EQ(CLSIDFromProgID(u"QSV_Service.Parcel.1", &clsid), S_OK);
    EXPECT_EQ(clsid, classes::kParcel.clsid);
    ASSERT_EQ(CLSIDFromProgID(u"QSV_Service.Parcel", &clsid), S_OK);
    EXPECT_EQ(clsid, classes::kParcel.clsid);

    const std::u16string key = u"CLSID\\" + FormatGuidW(classes::kParcel.clsid);
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key, nullptr), u"Parcel Class");
    // The type library is named by the default value of a TypeLib subkey; a TypeLib value on the
    // class key itself must not exist.
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key + u"\\TypeLib", nullptr),
              u"{0098955F-1F03-41D8-8E80-DE1BA76E3D04}");
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key, u"TypeLib"), u"<no value>");
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"ThreadingModel"), u"Free");

    // The snapshot class is never created from outside.
    ComPtr<IUnknown> field;
    // Any failure is accepted here; only success would be wrong.
    EXPECT_NE(CoCreateInstance(classes::kMField.clsid, nullptr, CLSCTX_ALL, IUnknown::iid,
                               field.PutVoid()),
              S_OK);
}

TEST_F(MessageObject, UnregisteredClassCannotBeCreated) {
    // The fixture's message_ was created before unregistering and is still torn down normally;
    // only new creations fail.
    ASSERT_EQ(unregister_(), S_OK);
    const std::u16string key = u"CLSID\\" + FormatGuidW(classes::kParcel.clsid);
    EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, key + u"\\TypeLib", nullptr), u"<no key>");
    ComPtr<ISMessage> other;
    EXPECT_EQ(CoCreateInstance(classes::kParcel.clsid, nullptr, CLSCTX_ALL, ISMessage::iid,
                               other.PutVoid()),
              REGDB_E_CLASSNOTREG);
}

TEST_F(MessageObject, PropertiesKeepWhatInitializeWasGiven) {
    Bstr creator, name;
    MessageType type{};
    MessageSide side{};
    ASSERT_EQ(message_->get_Creator(creator.Put()), S_OK);
    ASSERT_EQ(message_->get_Name(name.Put()), S_OK);
    ASSERT_EQ(message_->get_Type(&type), S_OK);
    ASSERT_EQ(message_->get_Side(&side), S_OK);
    EXPECT_EQ(creator.View(), u"FIX_Protocol");
    EXPECT_EQ(name.View(), u"NewOrderSingle");
    EXPECT_EQ(type, APPLICATION_MESSAGE_TYPE);
    EXPECT_EQ(side, SERVER_SIDE);

    // An unchecked application kind is kept as given.
    ASSERT_EQ(
        message_->Initialize(nullptr, nullptr, MessageType(27), NEUTRAL_SIDE, nullptr, 0, nullptr),
        S_OK);
    ASSERT_EQ(message_->get_Type(&type), S_OK);
    EXPECT_EQ(type, MessageType(27));
    // A null creator given to Initialize reads back as an empty BSTR, not a null one.
    ASSERT_EQ(message_->get_Creator(creator.Put()), S_OK);
    EXPECT_FALSE(creator.IsNull());
    EXPECT_EQ(creator.Length(), 0u);
}

TEST_F(MessageObject, InitializeAgainEmptiesTheMessage) {
    ASSERT_EQ(Append(SenderCompID, u"A", u"Sender"), S_OK);
    // Initialising a message that already holds a field drops every slot and both its id and name
    // keys.
    ASSERT_EQ(message_->Initialize(nullptr, nullptr, LOGON_MESSAGE_TYPE, CLIENT_SIDE, nullptr, 0,
                                   nullptr),
              S_OK);
    LONG count = -1;
    ASSERT_EQ(message_->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
    Variant v;
    EXPECT_EQ(message_->GetValueByID(SenderCompID, &v), S_FALSE);
    EXPECT_EQ(message_->GetValueByName(Bstr(u"Sender").Get(), nullptr, &v), S_FALSE);
    // After the reset, the next append takes position 0 again.
    ASSERT_EQ(Append(TargetCompID, u"B"), S_OK);
    EXPECT_EQ(message_->GetValueByPosition(0, nullptr, &v), S_OK);
    EXPECT_EQ(BstrView(v.bstrVal), u"B");
}

// Stands in for the host's config-and-log component, which the message only holds.
class HeldConfig : public ComObject<HeldConfig, IConfigAndReport> {
public:
    // Every method answers E_NOTIMPL, because the message only holds a reference to this object;
    // References lets the test watch that count.
    HRESULT Initialize(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT Terminate() override { return E_NOTIMPL; }
    HRESULT Report(Severity, LONG, BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT GetConfigString(BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT GetConfigNumber(BSTR, BSTR, ULONG*) override { return E_NOTIMPL; }
    HRESULT GetConfigEnumKeys(BSTR, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetConfigEnumValues(BSTR, IUnknown**) override { return E_NOTIMPL; }
    ULONG References() const { return RefCount(); }
};

TEST_F(MessageObject, InitializedMessageOutlivesUncountedHoldersUntilTerminated) {
    // The fixture's message goes first, so can_unload_ then sees only the objects this test makes.
    message_->Terminate();
    message_.Reset();
    ASSERT_EQ(can_unload_(), S_OK);

    auto config = HeldConfig::Create();
    ISMessage* raw = NewMessage().Detach();
    ASSERT_NE(raw, nullptr);
    // One live message is enough to keep the module loaded.
    EXPECT_EQ(can_unload_(), S_FALSE);
    ASSERT_EQ(raw->Initialize(config.Get(), nullptr, APPLICATION_MESSAGE_TYPE, CLIENT_SIDE, nullptr,
                              0, nullptr),
              S_OK);
    // Two references: the test's own and the one the message took in Initialize.
    EXPECT_EQ(config->References(), 2u);
    // Initialize set the count to 1000; 999 releases leave 1, so the message stays alive, usable
    // and counted by can_unload_.
    for (int i = 0; i < 999; ++i)
        raw->Release();
    EXPECT_EQ(can_unload_(), S_FALSE);
    LONG count = -1;
    EXPECT_EQ(raw->get_Count(&count), S_OK);
    // Initialising again counts from 1000 again.
    ASSERT_EQ(raw->Initialize(config.Get(), nullptr, APPLICATION_MESSAGE_TYPE, CLIENT_SIDE, nullptr,
                              0, nullptr),
              S_OK);
    // Initialising again with the same config does not add a second reference to it.
    EXPECT_EQ(config->References(), 2u);
    EXPECT_EQ(raw->AddRef(), 1001u);
    EXPECT_EQ(raw->Release(), 1000u);

    // Terminate brings the count from 1000 back to 1. The single Release after it then frees the
    // message, and with it the config reference, so 2 falls to 1.
    ASSERT_EQ(raw->Terminate(), S_OK);
    EXPECT_EQ(raw->Release(), 0u);
    EXPECT_EQ(can_unload_(), S_OK);
    EXPECT_EQ(config->References(), 1u);
}

// The item and the enumerator are taken while slot 0 holds ABC. Overwriting that slot with XYZ
// must not change them, so each holds its own copy of the field.
TEST_F(MessageObject, SnapshotsAreIndependentAndFreedAtTheirLastRelease) {
    ASSERT_EQ(Append(Symbol, u"ABC", u"Symbol"), S_OK);
    Variant item;
    ASSERT_EQ(message_->get_Item(0, &item), S_OK);
    ASSERT_EQ(item.vt, VT_UNKNOWN);
    ComPtr<IUnknown> enumerator;
    ASSERT_EQ(message_->get__NewEnum(enumerator.Put()), S_OK);

    Variant changed(u"XYZ"sv);
    // Position 0 with the same id overwrites the slot in place.
    ASSERT_EQ(message_->SetField(nullptr, Symbol, STRING_FIELD_TYPE, 0, 3, &changed), S_OK);
    {
        ComPtr<ISField> field;
        ASSERT_EQ(ComPtr<IUnknown>(item.punkVal).As(field), S_OK);
        Variant value;
        ASSERT_EQ(field->get_Value(&value), S_OK);
        EXPECT_EQ(BstrView(value.bstrVal), u"ABC");

        ComPtr<ISupportErrorInfo> support;
        ASSERT_EQ(field.As(support), S_OK);
        EXPECT_EQ(support->InterfaceSupportsErrorInfo(ISField::iid), S_OK);
        EXPECT_EQ(support->InterfaceSupportsErrorInfo(ISMessage::iid), S_FALSE);
    }

    // The message goes; the snapshots it handed out stay until released.
    message_->Terminate();
    message_.Reset();
    // The item and the enumerator each keep the module loaded on their own: clearing the item is
    // not enough while the enumerator lives.
    EXPECT_EQ(can_unload_(), S_FALSE);
    VariantClear(&item);
    EXPECT_EQ(can_unload_(), S_FALSE);
    enumerator.Reset();
    EXPECT_EQ(can_unload_(), S_OK);
}

// The enumerator is taken while the slots are ClOrdID and Side. The clear and the append that
// follow must not reach it, so it still yields two field objects and no empty slot.
TEST_F(MessageObject, EnumeratorHoldsItsOwnCopies) {
    ASSERT_EQ(Append(ClOrdID, u"1"), S_OK);
    ASSERT_EQ(Append(Side, u"2"), S_OK);
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(message_->get__NewEnum(unknown.Put()), S_OK);
    ASSERT_EQ(message_->ClearFieldByID(ClOrdID), S_OK);
    ASSERT_EQ(Append(Price, u"3"), S_OK);

    ComPtr<IEnumVARIANT> items;
    ASSERT_EQ(unknown.As(items), S_OK);
    Variant batch[3];
    ULONG fetched = 0;
    // Asked for three, it returns the two it has and S_FALSE, as IEnumVARIANT::Next does when it
    // fetches fewer than requested.
    EXPECT_EQ(items->Next(3, batch, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(batch[0].vt, VT_UNKNOWN);
    EXPECT_EQ(batch[1].vt, VT_UNKNOWN);
}

TEST_F(MessageObject, NullArgumentsAnswerWithCodes) {
    ASSERT_EQ(Append(Account, u"ACC", u"Account"), S_OK);

    EXPECT_EQ(message_->SetField(nullptr, Account, STRING_FIELD_TYPE, -1, 0, nullptr), E_POINTER);
    EXPECT_EQ(message_->get_Count(nullptr), E_POINTER);
    EXPECT_EQ(message_->get_Creator(nullptr), E_POINTER);
    EXPECT_EQ(message_->get_Name(nullptr), E_POINTER);
    EXPECT_EQ(message_->get_Type(nullptr), E_POINTER);
    EXPECT_EQ(message_->get_Side(nullptr), E_POINTER);
    // get_Item checks the index before the pointer: slot 0 exists and gives E_INVALIDARG, while
    // slot 5 does not and gives DISP_E_BADINDEX.
    EXPECT_EQ(message_->get_Item(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(message_->get_Item(5, nullptr), DISP_E_BADINDEX);
    EXPECT_EQ(message_->get__NewEnum(nullptr), E_POINTER);

    // Absent fields: S_FALSE whatever the pointers.
    EXPECT_EQ(message_->GetValueByID(Text, nullptr), S_FALSE);
    EXPECT_EQ(message_->GetFieldByName(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              S_FALSE);

    // Present fields: the other out-arguments are written, then E_POINTER for the value.
    FieldID id{};
    LONG pos = -1, len = -1;
    EXPECT_EQ(message_->GetFieldByName(Bstr(u"Account").Get(), &id, nullptr, &pos, &len, nullptr),
              E_POINTER);
    // Account was the first append and its value ACC has three units, hence position 0 and length
    // 3.
    EXPECT_EQ(id, Account);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(message_->GetValueByID(Account, nullptr), E_POINTER);
    EXPECT_EQ(message_->GetValueByPosition(0, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(message_->GetFieldByID(Account, nullptr, nullptr, nullptr, nullptr, nullptr),
              E_POINTER);
}

TEST_F(MessageObject, ValuesThatAreNotTextAreReadSafely) {
    VARIANT number;
    number.vt = VT_I4;
    number.lVal = 42;
    // A VT_I4 value is stored and read back as its decimal text, 42 giving "42".
    ASSERT_EQ(message_->SetField(nullptr, OrderQty, STRING_FIELD_TYPE, -1, 0, &number), S_OK);
    VARIANT null_text;
    null_text.vt = VT_BSTR;
    null_text.bstrVal = nullptr;
    // A VT_BSTR with a null pointer is accepted and reads back as an empty BSTR.
    ASSERT_EQ(message_->SetField(nullptr, Price, STRING_FIELD_TYPE, -1, 0, &null_text), S_OK);
    VARIANT empty;
    ASSERT_EQ(message_->SetField(nullptr, Text, STRING_FIELD_TYPE, -1, 0, &empty), S_OK);

    Variant v;
    ASSERT_EQ(message_->GetValueByID(OrderQty, &v), S_OK);
    EXPECT_EQ(BstrView(v.bstrVal), u"42");
    ASSERT_EQ(message_->GetValueByID(Price, &v), S_OK);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(v.bstrVal), 0u);
    ASSERT_EQ(message_->GetValueByID(Text, &v), S_OK);
    EXPECT_EQ(SysStringLen(v.bstrVal), 0u);
}

TEST_F(MessageObject, SupportsErrorInfoForItsInterfaceOnly) {
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(message_.As(support), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(ISMessage::iid), S_OK);
    // Only ISMessage is reported here; the field snapshots report ISField instead, as the snapshot
    // test shows.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(ISField::iid), S_FALSE);
}

// Names are built from the id: id 27 gives nB10 ('A' + 27 % 26, then 27 / 26 % 10, then 27 / 260)
// and value v7.
TEST_F(MessageObject, ManyFieldsStayAddressable) {
    // Enough fields to grow every index several times, with clears in between.
    for (LONG id = 1; id <= 600; ++id)
        ASSERT_EQ(Append(FieldID(id), std::u16string(u"v") + char16_t(u'0' + id % 10),
                         u"n" + std::u16string(1, char16_t(u'A' + id % 26)) +
                             char16_t(u'0' + id / 26 % 10) + char16_t(u'0' + id / 260)),
                  S_OK);
    // Clears ids 2, 5, 8 up to 599, exactly those with id % 3 == 2 that the check below expects to
    // read as absent.
    for (LONG id = 2; id <= 600; id += 3)
        ASSERT_EQ(message_->ClearFieldByID(FieldID(id)), S_OK);
    for (LONG id = 1; id <= 600; ++id) {
        Variant v;
        const HRESULT hr = message_->GetValueByID(FieldID(id), &v);
        if (id % 3 == 2) {
            EXPECT_EQ(hr, S_FALSE) << id;
        } else {
            ASSERT_EQ(hr, S_OK) << id;
            // Surviving values must still match what was appended, so no lookup was sent to a
            // wrong slot after growth and clears.
            EXPECT_EQ(BstrView(v.bstrVal), std::u16string(u"v") + char16_t(u'0' + id % 10));
        }
    }
}

} // namespace
} // namespace mvr::parcel::testing
