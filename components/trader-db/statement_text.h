#pragma once
// The configured statement texts are the operator's: they are completed with the bind
// sizes (as printf would, with %d and %u only) and never with any value; values always
// travel as parameters.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace mvr::dbtrader {

// The longest completed text the trader runs.
inline constexpr std::size_t kMaxStatementText = 511;

struct StatementError {
    std::string why;
};

// Completes `format` with `sizes` in order. Only %d, %u and %% are accepted, and no more
// placeholders than there are sizes; a text that uses fewer (or none) runs as it stands.
std::variant<std::string, StatementError> CompleteStatement(std::string_view format,
                                                            std::initializer_list<int> sizes);

} // namespace mvr::dbtrader
