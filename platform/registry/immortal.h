#pragma once
// A process-wide object that is never destroyed, so that registry calls made from other
// libraries' static destructors still find it.
#include <memory>
#include <utility>

namespace mvr::registry {

template <class T> class Immortal {
public:
    template <class... Args> explicit Immortal(Args&&... args) {
        std::construct_at(Get(), std::forward<Args>(args)...);
    }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;

    T& operator*() { return *Get(); }

private:
    T* Get() { return reinterpret_cast<T*>(storage_); }

    alignas(T) unsigned char storage_[sizeof(T)];
};

} // namespace mvr::registry
