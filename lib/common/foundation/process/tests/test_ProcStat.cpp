#include "lib/common/foundation/process/ProcStat.h"

#include <gtest/gtest.h>

#include <string>

namespace kelo {
namespace {

TEST(ProcStat, FieldsStartAfterTheLastParenthesisOfTheName) {
    struct Row {
        std::string line;
        std::vector<std::string> first;
    };
    const std::vector<Row> rows = {
        {"42 (Monitor) S 1 42 42 0", {"S", "1", "42", "42", "0"}},
        // A program may name itself with blanks and parentheses.
        {"42 (a) R 7 (b) Z 1 9 9\n", {"Z", "1", "9", "9"}},
        {"42 (x)  D\t3  5", {"D", "3", "5"}},
        {"42 (x)", {}},
        {"42 Monitor S 1", {}},
        {"", {}},
    };
    for (const Row& row : rows) {
        const std::vector<std::string_view> fields = procStatFields(row.line);
        EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()), row.first) << row.line;
    }
}

}  // namespace
}  // namespace kelo
