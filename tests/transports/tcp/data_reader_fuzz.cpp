// libFuzzer target: the data reader fed a stream in pieces whose sizes the input chooses.
// The reader must never hand out a region past its buffer nor a frame its header did not
// announce.
#include "transports/tcp/data_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using mvr4::server::rare::DataReader;
    if (size < 1)
        return 0;
    const std::size_t chunk = static_cast<std::size_t>(data[0] % 32) + 1;
    ++data;
    --size;
    DataReader reader;
    while (size > 0) {
        const auto want = reader.Want();
        if (want.empty())
            break;
        const std::size_t n = std::min({chunk, want.size(), size});
        std::memcpy(want.data(), data, n);
        data += n;
        size -= n;
        for (auto status = reader.Received(n); status == DataReader::Status::frame;
             status = reader.Next()) {
            const auto frame = reader.Frame();
            const auto body = DataReader::BodySize(frame.substr(0, 4));
            if (!body || frame.size() != 4 + *body)
                std::abort();
        }
    }
    return 0;
}
