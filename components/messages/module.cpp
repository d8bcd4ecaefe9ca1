// The entry points of the message component. Only the message class is made from
// outside; its field snapshots are made by the message itself.
#include "components/messages/message.h"
#include "components/messages/registration.h"
#include "interfaces/classes.h"
#include "platform/com/component_module.h"

namespace {

constexpr mvr::ClassEntry kClasses[] = {
    {mvr::classes::kParcel, &mvr::CreateClassFactory<mvr::parcel::CMessage>},
};
constexpr mvr::ComponentModule kModule{kClasses, &mvr::parcel::RegisterTypeLibKey};

} // namespace

const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
