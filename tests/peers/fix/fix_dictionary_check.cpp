// Checks FIX texts as a strict QuickFIX client does when it receives them: the text is
// read with its BodyLength and CheckSum validated and its repeating groups taken from the
// dictionary, then validated against the dictionary with the settings a client runs by
// default (UseDataDictionary=Y, ValidateFieldsOutOfOrder=Y, ValidateFieldsHaveValues=Y,
// ValidateUserDefinedFields=Y, AllowUnknownMsgFields=N).
//
//   fix_dictionary_check <dictionary.xml>
//
// reads one FIX text per line (SOH as it is; a line ends at LF) and answers each with one
// line: "VALID <MsgType>", or "REFUSED <MsgType> <reason> <tag> <what>" where reason is the
// SessionRejectReason (373) the client's session answers with and tag the RefTagID (371),
// 0 when there is none; "REFUSED ? -1 0 <what>" for a text the session drops unread.
// A dictionary that cannot be loaded ends the program with status 2.
#include <quickfix/DataDictionary.h>
#include <quickfix/Exceptions.h>
#include <quickfix/Message.h>

#include <iostream>
#include <string>

namespace {

std::string TypeOf(const FIX::Message& message) {
    FIX::MsgType type;
    return message.getHeader().getFieldIfSet(type) ? type.getString() : "?";
}

std::string Refused(const std::string& type, int reason, int tag, const std::string& what) {
    return "REFUSED " + type + " " + std::to_string(reason) + " " + std::to_string(tag) + " " +
           what;
}

// The answer to one text, with the SessionRejectReason a QuickFIX session gives each
// refusal of its dictionary.
std::string Check(const std::string& text, const FIX::DataDictionary& dictionary) {
    FIX::Message message;
    try {
        message.setString(text, true, &dictionary, &dictionary);
    } catch (const FIX::Exception& e) {
        return Refused("?", -1, 0, e.what());
    }
    const std::string type = TypeOf(message);
    try {
        FIX::DataDictionary::validate(message, &dictionary, &dictionary);
        return "VALID " + type;
    } catch (const FIX::InvalidTagNumber& e) {
        return Refused(type, 0, e.field, e.what());
    } catch (const FIX::RequiredTagMissing& e) {
        return Refused(type, 1, e.field, e.what());
    } catch (const FIX::TagNotDefinedForMessage& e) {
        return Refused(type, 2, e.field, e.what());
    } catch (const FIX::NoTagValue& e) {
        return Refused(type, 4, e.field, e.what());
    } catch (const FIX::IncorrectTagValue& e) {
        return Refused(type, 5, e.field, e.what());
    } catch (const FIX::IncorrectDataFormat& e) {
        return Refused(type, 6, e.field, e.what());
    } catch (const FIX::InvalidMessageType& e) {
        return Refused(type, 11, 0, e.what());
    } catch (const FIX::RepeatedTag& e) {
        return Refused(type, 13, e.field, e.what());
    } catch (const FIX::TagOutOfOrder& e) {
        return Refused(type, 14, e.field, e.what());
    } catch (const FIX::RepeatingGroupCountMismatch& e) {
        return Refused(type, 16, e.field, e.what());
    } catch (const FIX::Exception& e) {
        return Refused(type, 99, 0, e.what());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fix_dictionary_check <dictionary.xml>\n";
        return 2;
    }
    FIX::DataDictionary dictionary;
    try {
        dictionary.readFromURL(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "fix_dictionary_check: " << argv[1] << ": " << e.what() << '\n';
        return 2;
    }
    dictionary.checkFieldsOutOfOrder(true);
    dictionary.checkFieldsHaveValues(true);
    dictionary.checkUserDefinedFields(true);
    dictionary.allowUnknownMsgFields(false);
    std::string line;
    while (std::getline(std::cin, line))
        std::cout << Check(line, dictionary) << '\n';
    return 0;
}
