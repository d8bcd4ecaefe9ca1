#include "platform/com/utf8.h"

#include <gtest/gtest.h>

namespace {

using mvr::com_detail::NarrowUtf8;
using mvr::com_detail::WidenUtf8;

TEST(Utf8, FileNamesSurviveTheRegistry) {
    struct Case {
        std::string narrow;
        std::u16string wide;
    };
    const Case cases[] = {
        {"/opt/mvr/libParcel.so", u"/opt/mvr/libParcel.so"},
        {"/opt/caf\xC3\xA9/lib.so", u"/opt/caf\u00E9/lib.so"},
        {"/x/\xF0\x9F\x93\xA6", u"/x/\U0001F4E6"},
        // Bytes that are not UTF-8 pass through as escapes and come back unchanged.
        {"/x/\xFF\xC3", u"/x/\xDCFF\xDCC3"},
        {"/x/\xE0\x80\x80", u"/x/\xDCE0\xDC80\xDC80"}, // overlong form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.narrow);
        EXPECT_EQ(WidenUtf8(c.narrow), c.wide);
        EXPECT_EQ(NarrowUtf8(c.wide), c.narrow);
    }
}

} // namespace
