/*
 * Keeps QuickFIX behind the plain interface: QuickFixParse builds, validates and discards one
 * FIX::Message per call and turns any std::exception into false, while QuickFixMessage parses once
 * into its Impl and then repeats toString.
 */
#include "quickfix_side.h"

#include <quickfix/Message.h>

namespace fixbench {

bool QuickFixParse(const std::string& text) {
    try {
        FIX::Message message;
        message.setString(text, true);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

struct QuickFixMessage::Impl {
    FIX::Message message;
};

QuickFixMessage::QuickFixMessage(const std::string& text) : impl_(new Impl) {
    impl_->message.setString(text, true);
}

QuickFixMessage::~QuickFixMessage() = default;

std::string QuickFixMessage::ToString() const {
    return impl_->message.toString();
}

} // namespace fixbench
