// The agent's date and time, with "date" as a stand-in on the tool path.
#include "lib/Linux/agent/DateTime.h"

#include "testsupport/FakeTools.h"

#include <gtest/gtest.h>

#include <regex>

namespace kelo::Linux {
namespace {

// regex_match must fit the whole text, so in the failure test this pattern also shows that no
// offset follows the time.
const std::regex LOCAL_TIME("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}");

TEST(DateTimeTest, LocalTimeIsFollowedByTheOffsetTheDateToolPrints) {
    test::FakeTools tools;
    // The script exits with 3 unless its first argument is +%:z, so getting the offset also proves
    // that the right format was asked for.
    tools.add("date", "[ \"$1\" = '+%:z' ] || exit 3\necho '+08:00'");
    DateTime dateTime;
    EXPECT_TRUE(dateTime.getAllInfo({}).is_null());
    const Value text = dateTime.getJsonInfo()["DateTime"];
    ASSERT_TRUE(text.is_string());
    const std::string value = text.get<std::string>();
    // 19 characters of local time plus 6 of offset; the line feed that echo prints would make it
    // 26 if it were kept.
    ASSERT_EQ(value.size(), 25u) << value;
    EXPECT_TRUE(std::regex_match(value.substr(0, 19), LOCAL_TIME)) << value;
    EXPECT_EQ(value.substr(19), "+08:00");
}

TEST(DateTimeTest, FailingDateToolLeavesTheLocalTimeWithoutOffset) {
    test::FakeTools tools;
    tools.add("date", "echo broken >&2\nexit 1");
    DateTime dateTime;
    dateTime.getDynamicInfo({});
    const std::string value = dateTime.attribute("DateTime").get<std::string>();
    EXPECT_TRUE(std::regex_match(value, LOCAL_TIME)) << value;
    EXPECT_EQ(DateTime::timeZoneFormat(), std::nullopt);
}

}  // namespace
}  // namespace kelo::Linux
