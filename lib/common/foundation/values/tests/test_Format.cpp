/*
 * Pins how format fills printf-style placeholders from its arguments, Value trees included, and
 * what stays in the text when arguments run out.
 */
#include "lib/common/foundation/values/Format.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(Format, FillsPlaceholdersLikeTheMessageTexts) {
    EXPECT_EQ(format("Action key:%s is incorrect.", "x"), "Action key:x is incorrect.");
    // The apostrophe in the argument makes the quoted form use double quotes.
    EXPECT_EQ(format("invalid path [%r].", "/a'b"), "invalid path [\"/a'b\"].");
    EXPECT_EQ(format("%s|%s|%s", 3, true, Value(nullptr)), "3|True|None");
    EXPECT_EQ(format("list %s", Value::array({1, "a"})), "list [1, 'a']");
    // Width 5 includes the decimal point, so 3.1 becomes 003.1.
    EXPECT_EQ(format("%d%% of %05.1f", 42, 3.14159), "42% of 003.1");
    EXPECT_EQ(format("%02x:%X", 10, 255), "0a:FF");
    EXPECT_EQ(format("[%-4s][%4s]", "ab", "cd"), "[ab  ][  cd]");
    EXPECT_EQ(format("float %s", 2.0), "float 2.0");
}

TEST(Format, MissingArgumentsLeaveThePlaceholder) {
    EXPECT_EQ(format("a %s b %s", 1), "a 1 b %s");
    EXPECT_EQ(format("trailing %"), "trailing %");
}

}  // namespace
}  // namespace kelo
