#pragma once
// IUnknown, IClassFactory, the owning interface pointer ComPtr and ComObject, the
// reference-counting base of every component class.
//
// Every interface declares its id as `static constexpr IID iid`, so IidOf<T>()
// stands in for __uuidof.
#include "platform/base/guid.h"
#include "platform/base/hresult.h"

#include <atomic>
#include <utility>

struct IUnknown {
    static constexpr IID iid = mvr::Guid("{00000000-0000-0000-C000-000000000046}");
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    static constexpr IID iid = mvr::Guid("{00000001-0000-0000-C000-000000000046}");
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

template <class T> constexpr const IID& IidOf() {
    return T::iid;
}

namespace mvr {

// Owning interface pointer: AddRef on copy, Release on destruction.
template <class T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference.
    explicit ComPtr(T* p) : p_(p) {
        if (p_)
            p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U> ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.Get())) {}
    ~ComPtr() { Reset(); }
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    // Adopts a pointer whose reference the caller already owns.
    static ComPtr Adopt(T* p) {
        ComPtr r;
        r.p_ = p;
        return r;
    }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    void Reset() {
        if (auto* p = std::exchange(p_, nullptr))
            p->Release();
    }
    // Gives up ownership without releasing.
    [[nodiscard]] T* Detach() { return std::exchange(p_, nullptr); }
    // For out-parameters: releases the current pointer and returns its address.
    T** Put() {
        Reset();
        return &p_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

    // QueryInterface into another interface pointer.
    template <class U> HRESULT As(ComPtr<U>& out) const {
        if (!p_)
            return E_POINTER;
        return p_->QueryInterface(IidOf<U>(), out.PutVoid());
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

private:
    T* p_ = nullptr;
};

// The count of live objects and server locks of one module (DllCanUnloadNow).
//
// Each shared library and each program keeps its own count, as each Windows module
// does: the class and its counter have hidden visibility, so every binary that
// includes this header gets a private copy that the dynamic linker never merges
// with another binary's. A component's ComObjects (instantiated in the component)
// count in the component; objects made by mvr_com itself (enumerators, error info)
// count in mvr_com; objects of a program count in the program.
class __attribute__((visibility("hidden"))) ModuleLock {
public:
    static void Lock() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
    static void Unlock() noexcept { count_.fetch_sub(1, std::memory_order_acq_rel); }
    static long Count() noexcept { return count_.load(std::memory_order_acquire); }

private:
    static inline std::atomic<long> count_{0};
};

// Reference-counting base: implements IUnknown for a class deriving from the listed
// interfaces. QueryInterface answers IUnknown and each listed interface's iid; any
// other iid (a base interface of a listed one, say) is offered to the class's own
// public `void* QueryExtra(REFIID)`, which returns the matching `this` cast or null.
// The count is atomic; SetRefCount exists for objects whose holders follow a
// count-setting rule (message objects). Each live object holds one ModuleLock.
template <class Derived, class... Interfaces> class ComObject : public Interfaces... {
public:
    ComObject() { ModuleLock::Lock(); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;
    virtual ~ComObject() { ModuleLock::Unlock(); }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IUnknown::iid) {
            *ppv = static_cast<IUnknown*>(static_cast<FirstInterface*>(this));
        } else {
            (void)((riid == Interfaces::iid && (*ppv = static_cast<Interfaces*>(this), true)) ||
                   ...);
            if (!*ppv)
                *ppv = static_cast<Derived*>(this)->QueryExtra(riid);
        }
        if (!*ppv)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0)
            delete static_cast<Derived*>(this);
        return left;
    }

    // Creates an object with one reference, owned by the returned pointer.
    template <class... Args> static ComPtr<Derived> Create(Args&&... args) {
        return ComPtr<Derived>::Adopt(new Derived(std::forward<Args>(args)...));
    }

    // For objects whose holders follow a count-setting rule (message objects).
    void SetRefCount(ULONG count) { refs_.store(count); }
    ULONG RefCount() const { return refs_.load(); }

protected:
    // Hook for interfaces not in the list (base interfaces, ISupportErrorInfo...). A class
    // that overrides it declares its own QueryExtra public, so that this base can call it.
    void* QueryExtra(REFIID) { return nullptr; }

private:
    template <class First, class...> struct Head { using type = First; };
    using FirstInterface = typename Head<Interfaces...>::type;
    std::atomic<ULONG> refs_{1};
};

} // namespace mvr
