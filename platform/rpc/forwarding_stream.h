#pragma once
// A stream that passes every call to the stream it wraps; the wrappers of a connection's
// socket derive from it and override only what they change.
#include <kj/async-io.h>

namespace mvr::rpc::detail {

class ForwardingStream : public kj::AsyncIoStream {
public:
    explicit ForwardingStream(kj::Own<kj::AsyncIoStream> inner) : inner_(kj::mv(inner)) {}

    kj::Promise<size_t> tryRead(void* buffer, size_t min_bytes, size_t max_bytes) override {
        return inner_->tryRead(buffer, min_bytes, max_bytes);
    }
    kj::Promise<void> write(const void* buffer, size_t size) override {
        return inner_->write(buffer, size);
    }
    kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
        return inner_->write(pieces);
    }
    kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
    void shutdownWrite() override { inner_->shutdownWrite(); }
    void abortRead() override { inner_->abortRead(); }

protected:
    kj::Own<kj::AsyncIoStream> inner_;
};

} // namespace mvr::rpc::detail
