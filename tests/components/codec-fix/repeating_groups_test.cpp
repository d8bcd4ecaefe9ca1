// Repeated tags: allowed once per group instance, refused anywhere else.
#include "components/codec-fix/repeating_groups.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace mvr::fix {
namespace {

// "35=D|40=2|40=1|" -> the tags in order.
std::vector<long> Tags(const std::string& text) {
    std::vector<long> tags;
    std::istringstream fields(text);
    for (std::string field; std::getline(fields, field, '|');)
        tags.push_back(std::stol(field.substr(0, field.find('='))));
    return tags;
}

struct RepeatCase {
    const char* text;
    long repeated;
};

TEST(FindRepeatedTag, AllowsRepeatsOnlyInsideGroupInstances) {
    constexpr RepeatCase kCases[] = {
        {"35=D|11=A|40=2|38=5|", 0},
        {"35=D|11=A|40=2|38=5|40=1|", 40},
        {"35=D|54=1|54=2|", 54},
        // parties: each instance starts at PartyID
        {"35=D|453=2|448=P1|447=D|452=1|448=P2|447=D|452=36|40=2|", 0},
        {"35=D|453=1|448=P1|447=D|447=P|", 447},
        // a top-level field after the group ends it: a second one is a duplicate
        {"35=D|453=1|448=P1|452=1|1=ACC|1=ACC|", 1},
        // nested groups: parties inside each side of a trade report
        {"35=AE|552=2|54=1|453=1|448=A|452=1|1724=5|54=2|453=1|448=B|452=17|1724=0|571=T|", 0},
        {"35=AE|552=2|54=1|1=X|1=Y|54=2|", 1},
        {"35=AE|552=2|54=1|54=2|571=T|571=U|", 571},
        // a count tag twice at the same level
        {"35=D|453=1|448=P|453=1|448=Q|", 453},
        {"35=S|2593=1|2594=2|2595=Y|117=Q|", 0},
        {"35=A|384=2|372=D|385=R|372=F|385=S|", 0},
        {"", 0},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(FindRepeatedTag(Tags(c.text)), c.repeated) << c.text;
}

} // namespace
} // namespace mvr::fix
