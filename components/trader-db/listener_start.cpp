#include "components/trader-db/listener_start.h"

#include "platform/com/enumvariant.h"
#include "platform/com/variant.h"

#include <algorithm>

namespace mvr::dbtrader {
namespace {

constexpr ULONG kBatch = 64;

std::vector<std::u16string> ListenerKeys(IConfigAndReport* config, const std::u16string& section) {
    std::vector<std::u16string> keys;
    ComPtr<IUnknown> unknown;
    if (FAILED(config->GetConfigEnumKeys(Bstr(section).Get(), unknown.Put())) || !unknown)
        return keys;
    ComPtr<IEnumVARIANT> items;
    if (FAILED(unknown.As(items)))
        return keys;
    for (;;) {
        std::vector<Variant> batch(kBatch);
        ULONG fetched = 0;
        if (FAILED(items->Next(kBatch, batch.data(), &fetched)))
            return keys;
        for (ULONG i = 0; i < std::min(fetched, kBatch); ++i)
            if (batch[i].vt == VT_BSTR)
                keys.emplace_back(BstrView(batch[i].bstrVal));
        if (fetched < kBatch)
            return keys;
    }
}

bool ReadText(IConfigAndReport* config, const std::u16string& section, std::u16string& out) {
    Bstr value;
    if (FAILED(config->GetConfigString(Bstr(section).Get(), Bstr(u"CompID").Get(), value.Put())))
        return false;
    // A stored terminator is not part of the value.
    const auto view = value.View();
    out.assign(view.substr(0, view.find(u'\0')));
    return true;
}

} // namespace

std::vector<std::u16string> ListenerCompIds(IConfigAndReport* config, std::u16string_view scheduler,
                                            std::u16string_view trader_comp_id) {
    std::vector<std::u16string> ids;
    if (!config)
        return ids;
    const std::u16string own = u"Schedulers\\" + std::u16string(scheduler) + u"\\Listeners";
    for (const auto& key : ListenerKeys(config, own)) {
        std::u16string id;
        // A listener without a CompID could not have been created by the host.
        if (!ReadText(config, own + u"\\" + key, id) && !ReadText(config, u"Listeners\\" + key, id))
            continue;
        if (id.empty() || id == trader_comp_id ||
            std::find(ids.begin(), ids.end(), id) != ids.end())
            continue;
        ids.push_back(std::move(id));
    }
    return ids;
}

} // namespace mvr::dbtrader
