/*
 * Parses FilterIn expressions into key-to-codes tables and applies the FilterIn and FilterOut
 * tables to an exchange text. A small lexer yields brackets, parentheses, commas, and words that
 * are either one to four capital letters or a single "*". ParseList, ParseGroup and
 * ParseExpression consume these tokens top-down and add every code of a group to every key of that
 * group. PassMessage takes the first two characters of the text as the code and the venue id as
 * the key, then checks FilterIn and FilterOut in that order.
 */
#include "components/trader-gateway/message_filter.h"

#include "interfaces/exchange_kind.h"

#include <optional>
#include <vector>

namespace mvr::trader {
namespace {

enum class Token { end, open_list, close_list, open_codes, close_codes, comma, word, error };

// A longer run of capitals becomes Token::error, as does any character that is not space,
// punctuation, '*' or A to Z.
constexpr std::size_t kMaxWord = 4;

struct Punctuation {
    char16_t c;
    Token token;
};
constexpr Punctuation kPunctuation[] = {
    {u'[', Token::open_list},   {u']', Token::close_list}, {u'(', Token::open_codes},
    {u')', Token::close_codes}, {u',', Token::comma},
};

constexpr bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}
constexpr bool IsUpper(char16_t c) {
    return c >= u'A' && c <= u'Z';
}

class Lexer {
public:
    explicit Lexer(std::u16string_view text) : text_(text) {}

    Token Next(std::string& word) {
        while (pos_ < text_.size() && IsSpace(text_[pos_]))
            ++pos_;
        if (pos_ == text_.size())
            return Token::end;
        const char16_t c = text_[pos_];
        for (const auto& p : kPunctuation)
            if (p.c == c) {
                ++pos_;
                return p.token;
            }
        // '*' is a word on its own, so "*A" reads as two words and fails the list grammar.
        if (c == u'*') {
            ++pos_;
            word = "*";
            return Token::word;
        }
        word.clear();
        while (pos_ < text_.size() && IsUpper(text_[pos_]))
            word.push_back(static_cast<char>(text_[pos_++]));
        // An empty word means the character was none of the above, for example a lower-case letter
        // or a digit.
        return word.empty() || word.size() > kMaxWord ? Token::error : Token::word;
    }

private:
    std::u16string_view text_;
    std::size_t pos_ = 0;
};

// list := [ word { "," word } [ "," ] ] close; the opening bracket is already taken.
std::optional<std::vector<std::string>> ParseList(Lexer& lexer, Token close) {
    std::vector<std::string> words;
    std::string word;
    Token token = lexer.Next(word);
    // A close token right away gives an empty list, and a comma just before the close is allowed,
    // so "A,B,]" gives A and B.
    while (token != close) {
        if (token != Token::word)
            return std::nullopt;
        words.push_back(word);
        token = lexer.Next(word);
        if (token == Token::comma)
            token = lexer.Next(word);
        else if (token != close)
            return std::nullopt;
    }
    return words;
}

// group := "[" list "]" "(" list ")"; the "[" is already taken.
bool ParseGroup(Lexer& lexer, FilterTable& table) {
    auto keys = ParseList(lexer, Token::close_list);
    std::string word;
    // The codes list must come straight after "]"; anything else fails the group.
    if (!keys || lexer.Next(word) != Token::open_codes)
        return false;
    auto codes = ParseList(lexer, Token::close_codes);
    if (!codes)
        return false;
    for (const auto& key : *keys)
        table[key].insert(codes->begin(), codes->end());
    return true;
}

bool ParseExpression(std::u16string_view expression, FilterTable& table) {
    Lexer lexer(expression);
    std::string word;
    Token token = lexer.Next(word);
    for (bool first = true; token != Token::end; first = false) {
        // Commas between groups are optional, but a leading or doubled comma fails; an empty
        // expression succeeds with no groups.
        if (token == Token::comma && !first)
            token = lexer.Next(word);
        if (token != Token::open_list || !ParseGroup(lexer, table))
            return false;
        token = lexer.Next(word);
    }
    return true;
}

bool Contains(const std::set<std::string, std::less<>>& codes, std::string_view code) {
    // A "*" in the set matches any code.
    return codes.contains(code) || codes.contains("*");
}

} // namespace

HRESULT ParseFilterIn(std::u16string_view expression, FilterTable& table) {
    FilterTable parsed;
    // Parsing into a local table means `table` never holds a partial result.
    if (!ParseExpression(expression, parsed)) {
        table.clear();
        return kBadFilterExpression;
    }
    table = std::move(parsed);
    return S_OK;
}

MessageFilter::MessageFilter(FilterTable filter_in, FilterTable filter_out)
    : in_(std::move(filter_in)), out_(std::move(filter_out)) {
    // An empty FilterIn, for example one from an empty expression, becomes "*" mapped to "*",
    // which admits every key and code.
    if (in_.empty())
        in_["*"].insert("*");
}

bool MessageFilter::PassMessage(std::u16string_view text) const {
    const std::u16string_view venue = ExtractVenueId(text);
    // Returns false, so the text is not refused, when it is shorter than two characters or its
    // venue id is not kVenueIdLength long.
    if (text.size() < 2 || venue.size() != kVenueIdLength)
        return false;
    // Characters are cut to their low byte to match the plain-char keys and codes in the tables.
    const auto low = [](char16_t c) { return static_cast<char>(c & 0xFF); };
    const std::string code{low(text[0]), low(text[1])};
    std::string key;
    for (const char16_t c : venue)
        key.push_back(low(c));
    auto in = in_.find(key);
    if (in == in_.end())
        in = in_.find("*");
    // True here means refused: the key has no FilterIn entry and there is no "*" entry, or the
    // entry's codes do not cover this code. For example, with FilterIn [K](OA), code OA under key
    // K is admitted and goes on to FilterOut, while OB is refused.
    if (in == in_.end() || !Contains(in->second, code))
        return true;
    // FilterOut is looked up by the exact key only: its "*" key excludes nothing.
    const auto out = out_.find(key);
    // Refused only when FilterOut lists this exact key with this code or with "*"; for example,
    // FilterOut [K](*) refuses everything FilterIn admitted for K.
    return out != out_.end() && Contains(out->second, code);
}

} // namespace mvr::trader
