// The port map's rules: when a rebuilt map counts as changed, what it keeps
// of the previous one, and the map file's text in both directions.
#include "lib/common/infiniband/Infiniband.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

// P1 and P2 name the same adapter and differ in the port number after the last underscore.
constexpr const char* P1 = "0000:3a:00.0_0000:3b:00.0_1";
constexpr const char* P2 = "0000:3a:00.0_0000:3b:00.0_2";

// A null argument becomes an absent value rather than empty text, so the cases can leave out
// single fields.
Value record(const char* port, const char* function, const char* name, const char* address) {
    const auto text = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    return Infiniband::mapRecord(text(port), text(function), text(name), text(address));
}

TEST(InfinibandMap, ChangeRules) {
    // Each case is compared with this one complete record.
    const Value previous = {{P1, record("0xa", "0xf", "ib0", "m0")}};
    struct Case {
        const char* what;
        Value current;
        bool changed;
        Value kept;  // the new map after the comparison
    };
    // A name or address that has merely disappeared is no change, and the old value is filled back
    // in. A new address beside a missing name is a change but still keeps ib0, while a new name
    // without an address does not get m0 back. After a different guid nothing is carried over.
    const Case cases[] = {
        {"same", {{P1, record("0xa", "0xf", "ib0", "m0")}}, false, {{P1, record("0xa", "0xf", "ib0", "m0")}}},
        {"interface gone", {{P1, record("0xa", "0xf", nullptr, nullptr)}}, false,
         {{P1, record("0xa", "0xf", "ib0", "m0")}}},
        {"address gone", {{P1, record("0xa", "0xf", "ib0", nullptr)}}, false,
         {{P1, record("0xa", "0xf", "ib0", "m0")}}},
        {"new name", {{P1, record("0xa", "0xf", "ib9", nullptr)}}, true, {{P1, record("0xa", "0xf", "ib9", nullptr)}}},
        {"new address", {{P1, record("0xa", "0xf", nullptr, "m9")}}, true, {{P1, record("0xa", "0xf", "ib0", "m9")}}},
        {"other port guid", {{P1, record("0xb", "0xf", nullptr, nullptr)}}, true,
         {{P1, record("0xb", "0xf", nullptr, nullptr)}}},
        {"other function guid", {{P1, record("0xa", nullptr, nullptr, nullptr)}}, true,
         {{P1, record("0xa", nullptr, nullptr, nullptr)}}},
        {"port gone", {{P2, record("0xa", "0xf", "ib0", "m0")}}, true, {{P2, record("0xa", "0xf", "ib0", "m0")}}},
        {"port added", {{P1, record("0xa", "0xf", "ib0", "m0")}, {P2, record(nullptr, nullptr, nullptr, nullptr)}},
         true, {{P1, record("0xa", "0xf", "ib0", "m0")}, {P2, record(nullptr, nullptr, nullptr, nullptr)}}},
    };
    for (const Case& c : cases) {
        // The check edits its second argument in place, and the table is const, so each case works
        // on a copy.
        Value current = c.current;
        EXPECT_EQ(Infiniband::checkUUIDNicNameMapChange(previous, current), c.changed) << c.what;
        EXPECT_EQ(current, c.kept) << c.what;
    }
}

TEST(InfinibandMap, FileTextRoundTrip) {
    // The second record has gaps: they are written as None and must be read back as absent for the
    // round trip to hold.
    const Value map = {{P1, record("0xa", "0xf", "ib0", "m0")}, {P2, record(nullptr, "0xf", nullptr, nullptr)}};
    const std::string text = Infiniband::mapFileText(map);
    EXPECT_EQ(text, std::string(P1) + "\t0xa\t0xf\tib0\tm0\n" + P2 + "\tNone\t0xf\tNone\tNone\n");
    EXPECT_EQ(Infiniband::parseMapFile(text), map);
    // Lines of another field count are skipped.
    EXPECT_EQ(Infiniband::parseMapFile(text + "x\ty\tz\tw\n" + "a\tb\tc\td\te\tf\n\n"), map);
}

TEST(InfinibandMap, IdsNumbersAndGroups) {
    EXPECT_EQ(Infiniband::getPortNumByBdf(P2), 2);
    // In turn: no port part, a port that is not a number, one part too many, and an empty port.
    for (const char* id : {"0000:3a:00.0_0000:3b:00.0", "0000:3a:00.0_0000:3b:00.0_x", "a_b_c_1", "a_b_"})
        EXPECT_EQ(Infiniband::getPortNumByBdf(id), std::nullopt) << id;
    // The trailing newline must not reach the result.
    EXPECT_EQ(Infiniband::joinedGroups("0002:c903:0031:7a10\n", 4, 4), "0x0002c90300317a10");
    // Of eight groups the last four are used; below, three groups where four are asked for give no
    // value.
    EXPECT_EQ(Infiniband::joinedGroups("a:b:c:d:e:f:g:h", 8, 4), "0xefgh");
    EXPECT_EQ(Infiniband::joinedGroups("a:b:c", 4, 4), std::nullopt);
    EXPECT_EQ(Infiniband::getPortType("Fabric adapter Virtual Function"), "Virtual");
    EXPECT_EQ(Infiniband::getPortType(""), "Physical");
    // The records are empty, so the type follows from the keys alone: 3a:00.0 has two ports here,
    // 5e:00.0 has one.
    const Value map = {{P1, Value::object()}, {P2, Value::object()}, {"0000:5e:00.0_0000:5f:00.0_1", Value::object()}};
    EXPECT_EQ(Infiniband::setDeviceType(map, "0000:3a:00.0"), "MultiFunction");
    EXPECT_EQ(Infiniband::setDeviceType(map, "0000:5e:00.0"), "SingleFunction");
}

}  // namespace
}  // namespace kelo
