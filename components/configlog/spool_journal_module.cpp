// The entry points of libSpoolJournal.so.
#include "components/configlog/class_keys.h"
#include "components/configlog/spool_journal.h"
#include "interfaces/classes.h"
#include "platform/com/component_module.h"

namespace {

using mvr::configlog::ClassValue;
using mvr::configlog::CSpoolJournal;

// The one class this library provides, paired with the factory that creates CSpoolJournal objects.
constexpr mvr::ClassEntry kClasses[] = {
    {mvr::classes::kSpoolJournal, &mvr::CreateClassFactory<CSpoolJournal>},
};

// One extra registry value, a TypeLib entry under a CLSID key, written by WriteExtraValues.
constexpr ClassValue kExtraValues[] = {
    {u"CLSID\\{72ED479C-81D2-4E6E-A589-369D713DA0F8}\\TypeLib", nullptr,
     u"{0D836045-8476-46A9-91AD-128492B71239}"},
};

HRESULT WriteExtraValues() {
    return mvr::configlog::WriteClassValues(kExtraValues);
}

// Joins the class table and the extra-value writer into the descriptor that ThisComponent returns.
constexpr mvr::ComponentModule kModule{kClasses, &WriteExtraValues};

} // namespace

const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
