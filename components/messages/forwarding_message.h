/*
 * Every ISMessage call is passed on to the ISMessage that the deriving class's Inner() returns,
 * with its arguments and its HRESULT unchanged. The deriving class is given as the template
 * argument, and In() casts this object to it on every call. A deriving class changes a call only
 * by overriding it, and all other calls keep forwarding. Because Inner() is called again for each
 * call, the object it returns can change between calls.
 */
#pragma once
// A message object that passes every ISMessage call on to another one. The class that
// derives from it supplies IUnknown and `Inner()`, and overrides the calls it treats
// differently (ending, first of all).
#include "interfaces/message.h"

namespace mvr {

template <class Derived> class ForwardingMessage : public ISMessage {
public:
    HRESULT Initialize(IConfigAndReport* config, BSTR scheduler, MessageType type, MessageSide side,
                       BSTR name, LONG count, BSTR creator) override {
        return In().Initialize(config, scheduler, type, side, name, count, creator);
    }
    HRESULT Terminate() override { return In().Terminate(); }
    HRESULT SetField(BSTR name, FieldID id, FieldType type, LONG pos, LONG len,
                     VARIANT* value) override {
        return In().SetField(name, id, type, pos, len, value);
    }
    HRESULT ClearFieldByID(FieldID id) override { return In().ClearFieldByID(id); }
    HRESULT ClearFieldByName(BSTR name) override { return In().ClearFieldByName(name); }
    HRESULT ClearFieldByPosition(LONG pos) override { return In().ClearFieldByPosition(pos); }
    HRESULT GetFieldByName(BSTR name, FieldID* id, FieldType* type, LONG* pos, LONG* len,
                           VARIANT* value) override {
        return In().GetFieldByName(name, id, type, pos, len, value);
    }
    HRESULT GetFieldByID(FieldID id, BSTR* name, FieldType* type, LONG* pos, LONG* len,
                         VARIANT* value) override {
        return In().GetFieldByID(id, name, type, pos, len, value);
    }
    HRESULT GetFieldByPosition(LONG pos, FieldID* id, BSTR* name, FieldType* type, LONG* len,
                               VARIANT* value) override {
        return In().GetFieldByPosition(pos, id, name, type, len, value);
    }
    HRESULT GetValueByName(BSTR name, FieldID* id, VARIANT* value) override {
        return In().GetValueByName(name, id, value);
    }
    HRESULT GetValueByID(FieldID id, VARIANT* value) override {
        return In().GetValueByID(id, value);
    }
    HRESULT GetValueByPosition(LONG pos, FieldID* id, VARIANT* value) override {
        return In().GetValueByPosition(pos, id, value);
    }
    HRESULT get_Creator(BSTR* out) override { return In().get_Creator(out); }
    HRESULT get_Side(MessageSide* out) override { return In().get_Side(out); }
    HRESULT get_Type(MessageType* out) override { return In().get_Type(out); }
    HRESULT get_Name(BSTR* out) override { return In().get_Name(out); }
    HRESULT get_Count(LONG* out) override { return In().get_Count(out); }
    HRESULT get_Item(LONG n, VARIANT* out) override { return In().get_Item(n, out); }
    // The enumerator comes from the inner message, so its items copy the inner message's fields.
    // The same holds for get_Item and get_Count.
    HRESULT get__NewEnum(IUnknown** out) override { return In().get__NewEnum(out); }

protected:
    // The destructor is protected and non-virtual, so no code can destroy the object through a
    // ForwardingMessage pointer. Only the deriving class's own destruction ends it.
    ~ForwardingMessage() = default;

private:
    // The result of Inner() is not kept. It only needs to stay valid for the duration of the one
    // call that uses it.
    ISMessage& In() { return static_cast<Derived&>(*this).Inner(); }
};

} // namespace mvr
