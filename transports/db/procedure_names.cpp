/*
 * Checks and composes the names of the exchange's four procedures. BuildStatements glues the
 * prefix to each fixed procedure name and has IsIdentifierPath vet every result. Only when all
 * four pass does it write the CALL texts, with $1 and $2 placeholders and a literal NULL as the
 * get procedure's second argument.
 */
#include "transports/db/procedure_names.h"

namespace mvr4::server::orcl {
namespace {

// The server keeps identifiers up to 63 bytes.
constexpr std::size_t kMaxIdentifier = 63;

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

// Walks the name part by part between dots. Each part must be 1 to 63 bytes long, start with a
// letter or '_', and hold only letters, digits, '_' or '$'. So "ab.c$1" passes, while "ab..c",
// "ab." (its last part is empty) and "1ab" fail.
bool IsIdentifierPath(std::string_view name) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view part = name.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > kMaxIdentifier || !IsLetter(part.front()))
            return false;
        for (const char c : part) {
            if (!IsLetter(c) && !IsDigit(c) && c != '$')
                return false;
        }
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

// The prefix is pasted in front as it stands. An empty prefix leaves the bare procedure names,
// which pass; a prefix "sch." gives "sch.init_session_sp".
std::optional<Statements> BuildStatements(std::string_view prefix) {
    const auto name = [&](std::string_view procedure) {
        return std::string(prefix) + std::string(procedure);
    };
    const std::string init = name("init_session_sp");
    const std::string put = name("put_ctci_messages_sp");
    const std::string get = name("get_ctci_messages_sp");
    const std::string term = name("term_session_sp");
    for (const auto* n : {&init, &put, &get, &term}) {
        if (!IsIdentifierPath(*n))
            return std::nullopt;
    }
    return Statements{"CALL " + init + "($1)", "CALL " + put + "($1, $2)",
                      "CALL " + get + "($1, NULL)", "CALL " + term + "($1)"};
}

} // namespace mvr4::server::orcl
