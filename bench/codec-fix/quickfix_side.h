#pragma once
// The reference side of the FIX codec benchmark: QuickFIX's own parse and toString,
// compiled as C++14 in quickfix_side.cpp behind this plain interface.
#include <memory>
#include <string>

namespace fixbench {

// Parses a text into a new QuickFIX message with its BodyLength and CheckSum
// validated, as QuickFIX reads what a counterparty sends; false when refused.
bool QuickFixParse(const std::string& text);

// A parsed QuickFIX message, written out again with toString.
class QuickFixMessage {
public:
    explicit QuickFixMessage(const std::string& text);
    ~QuickFixMessage();
    std::string ToString() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace fixbench
