#pragma once
// The statements of the four exchange procedures. The configured prefix is glued to each
// procedure name and the result must be an identifier path (parts of letters, digits, '_'
// and '$', not starting with a digit or '$', joined by '.'); it is written unquoted, so
// the server folds its case as usual. No other outside text enters a statement: the
// connection id and the rows are parameters.
#include <optional>
#include <string>
#include <string_view>

namespace mvr4::server::orcl {

struct Statements {
    std::string init;
    std::string put;
    std::string get;
    std::string term; // prepared and never run: the sessions end with the object
};

bool IsIdentifierPath(std::string_view name);

// nullopt when a composed name is not an identifier path.
std::optional<Statements> BuildStatements(std::string_view prefix);

} // namespace mvr4::server::orcl
