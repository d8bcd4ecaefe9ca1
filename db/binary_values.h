#pragma once
// The server's binary forms of the parameter kinds the client sends (network byte order;
// arrays one-dimensional with lower bound 1).
#include "db/client.h"

#include <string>

namespace mvr::db {

// The type oid the server is told and the value's bytes; nullopt bytes for NULL.
struct EncodedParam {
    unsigned int type_oid = 0;
    std::optional<std::string> bytes;
};
EncodedParam Encode(const Param& param);

} // namespace mvr::db
