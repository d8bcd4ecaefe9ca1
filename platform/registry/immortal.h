#pragma once
// A process-wide object that is never destroyed, so that registry calls made from other
// libraries' static destructors still find it.
#include <memory>

namespace mvr::registry {

template <class T> class Immortal {
public:
    Immortal() { std::construct_at(Get()); }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;

    T& operator*() { return *Get(); }

private:
    T* Get() { return reinterpret_cast<T*>(storage_); }

    alignas(T) unsigned char storage_[sizeof(T)];
};

} // namespace mvr::registry
