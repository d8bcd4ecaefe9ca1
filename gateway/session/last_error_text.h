#pragma once
// The session's last error text. Written from transport threads (which must never wait
// for the protocol mutex) and the worker, read for reports: a short lock of its own, so a
// reader always sees a whole text.
#include <mutex>
#include <string>
#include <string_view>

namespace mvr4::server {

class LastErrorText {
public:
    void Set(std::u16string_view text) {
        std::u16string copy(text);
        std::lock_guard lock(mutex_);
        text_.swap(copy);
    }
    void Clear() { Set({}); }
    std::u16string Get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::u16string text_;
};

} // namespace mvr4::server
