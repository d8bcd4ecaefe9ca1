// The entry points of libBaseJournal.so.
#include "components/configlog/base_journal.h"
#include "components/configlog/class_keys.h"
#include "interfaces/classes.h"
#include "platform/com/component_module.h"

namespace {

using mvr::configlog::CBaseJournal;
using mvr::configlog::ClassValue;

// The one class this module serves, created through the generic class factory.
constexpr mvr::ClassEntry kClasses[] = {
    {mvr::classes::kBaseJournal, &mvr::CreateClassFactory<CBaseJournal>},
};

// Unregistering removes only the class's keys: the category key is shared and stays.
constexpr ClassValue kExtraValues[] = {
    {u"CLSID\\{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}\\Programmable", nullptr, u""},
    {u"CLSID\\{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}\\Implemented Categories\\"
     u"{4E538CD1-1A1B-4b7e-A69E-1B74E9E44D18}",
     nullptr, u""},
    {u"CLSID\\{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}\\TypeLib", nullptr,
     u"{6E70FA45-8FE4-4387-9020-9BDBEDDC6E9E}"},
    {u"Component Categories\\{4E538CD1-1A1B-4b7e-A69E-1B74E9E44D18}", u"0",
     u"QSV_Service Config and Logging Components"},
};

// Called at registration to add the extra values; it returns the first registry failure.
HRESULT WriteExtraValues() {
    return mvr::configlog::WriteClassValues(kExtraValues);
}

// Joins the class table and the extra-value writer into the module description that ThisComponent
// hands out.
constexpr mvr::ComponentModule kModule{kClasses, &WriteExtraValues};

} // namespace

// Returns a constant with static lifetime, so callers may keep the reference.
const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
