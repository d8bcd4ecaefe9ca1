// Traced wire texts hide their secret values, also a RawData holding SOHs.
#include "components/codec-fix/secret_mask.h"

#include <gtest/gtest.h>

namespace mvr::listeners {
namespace {

std::string Soh(std::string text) {
    for (char& c : text)
        if (c == '|')
            c = '\x01';
    return text;
}

TEST(SecretMask, ReplacesEverySecretValue) {
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"35=A|553=alice|554=s3cret|58=hi|", "35=A|553=***|554=***|58=hi|"},
        {"35=A|925=newpw|10=000|", "35=A|925=***|10=000|"},
        {"35=A|95=5|96=a|b|c|58=x|", "35=A|95=5|96=***|58=x|"},
        {"35=A|90=3|91=k|y|58=x|", "35=A|90=3|91=***|58=x|"},
        {"35=0|112=TR|", "35=0|112=TR|"},
        // A length beyond the text masks to its end.
        {"35=A|95=99|96=abc", "35=A|95=99|96=***"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fix::MaskSecrets(std::string_view(Soh(c.text))), Soh(c.masked)) << c.text;
}

} // namespace
} // namespace mvr::listeners
