// IEnumVARIANT over an immutable list shared by an enumerator and its clones; each
// enumerator keeps its own position.
#include "platform/com/enumvariant.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

using Items = std::vector<mvr::Variant>;

class EnumVariant final : public mvr::ComObject<EnumVariant, IEnumVARIANT> {
public:
    EnumVariant(std::shared_ptr<const Items> items, std::size_t position)
        : items_(std::move(items)), position_(position) {}

    // `fetched` is zeroed before any check, so the caller sees 0 on every error. Example: with 5
    // items at position 3, a count of 4 copies 2 items, moves to 5 and returns S_FALSE with
    // fetched 2. A count of 0 returns S_OK.
    HRESULT Next(ULONG count, VARIANT* out, ULONG* fetched) override {
        if (fetched)
            *fetched = 0;
        if (!out)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        const std::size_t left = items_->size() - position_;
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(count, left));
        for (ULONG i = 0; i < n; ++i) {
            VariantInit(&out[i]);
            if (const HRESULT hr = VariantCopy(&out[i], &(*items_)[position_ + i]); FAILED(hr)) {
                // On a failed copy, the variants already filled are cleared and the position is
                // left unchanged, so nothing is consumed.
                for (ULONG k = 0; k < i; ++k)
                    VariantClear(&out[k]);
                return hr;
            }
        }
        position_ += n;
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }

    HRESULT Skip(ULONG count) override {
        std::lock_guard lock(mutex_);
        const std::size_t left = items_->size() - position_;
        // position_ grows by no more than what is left, so it never passes the list's end and
        // `left` never underflows.
        const std::size_t n = std::min<std::size_t>(count, left);
        position_ += n;
        return n == count ? S_OK : S_FALSE;
    }

    HRESULT Reset() override {
        std::lock_guard lock(mutex_);
        position_ = 0;
        return S_OK;
    }

    HRESULT Clone(IEnumVARIANT** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // The position is read under the lock, and the clone is built after the lock is released.
        // The clone shares the same list instead of copying it.
        std::size_t position = 0;
        {
            std::lock_guard lock(mutex_);
            position = position_;
        }
        try {
            *out = Create(items_, position).Detach();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    // The list is const and never changes, so it is read without the lock; mutex_ guards only
    // position_.
    const std::shared_ptr<const Items> items_;
    std::mutex mutex_;
    std::size_t position_;
};

} // namespace

namespace mvr {

ComPtr<IEnumVARIANT> MakeEnumVariant(std::vector<Variant> items) {
    auto shared = std::make_shared<const Items>(std::move(items));
    return ComPtr<IEnumVARIANT>(EnumVariant::Create(std::move(shared), std::size_t{0}));
}

} // namespace mvr
