/*
 * Pins the results of the CommonValueMethods helpers on literal inputs: text lookup, number
 * parsing, bit and size arithmetic, sorting and filtering of Value collections, references,
 * offsets and slot tables. The sort, pop and reference helpers edit their argument in place, so
 * those tests build a Value, pass it in and check the same object afterwards. Where input cannot
 * be used, the cases keep the outcomes apart: nullopt or null, the input text handed back, or a
 * particular error type.
 */
#include "lib/common/foundation/values/CommonValueMethods.h"

#include "lib/common/foundation/values/Exceptions.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(ToolOutput, ValuesAndNumbers) {
    EXPECT_EQ(CommonValueMethods::getValueByKey("Chip Type : X:Y", "Chip Type", ":", true), "X:Y");
    // Without the flag the result is the text before the first separator. Here the separator comes
    // right after the key, so nothing stands before it and the answer is empty.
    EXPECT_EQ(CommonValueMethods::getValueByKey("Chip Type : X:Y", "Chip Type", ":"), "");
    EXPECT_EQ(CommonValueMethods::getValueByKey("PCIe Bus Info : 0000:3b:00.0", "PCIe Bus Info", ":", true),
              "0000:3b:00.0");
    // The key acts as a pattern. The second line is the first to match, and the result is what
    // follows its last match, "x:", so "y" and not "x: y".
    EXPECT_EQ(CommonValueMethods::getValueByKey("a\nk: x: y\nk: z", R"(\w+:)"), "y");
    EXPECT_EQ(CommonValueMethods::getValueByKey("size: 10 GB", "size:", " "), "10");
    EXPECT_EQ(CommonValueMethods::getValueByKey("k=v", "k=", std::nullopt, false, true), "v");
    // A key that is not found gives nullopt, which differs from the empty string of a key found
    // without a value.
    EXPECT_EQ(CommonValueMethods::getValueByKey("nothing", "key"), std::nullopt);
    EXPECT_EQ(CommonValueMethods::getValueByKey(std::nullopt, "key"), std::nullopt);
    EXPECT_EQ(CommonValueMethods::parseKeyColonValue("Firmware      : 1.2.3\n", "Firmware"), "1.2.3");

    EXPECT_EQ(CommonValueMethods::getIntValuefromStr("1,234"), 1234);
    // The comma form converts when it is the whole text; with a unit behind it the text comes back
    // unchanged, while "12 GB" below yields its leading number.
    EXPECT_EQ(CommonValueMethods::getIntValuefromStr("1,234 MB"), "1,234 MB");
    EXPECT_EQ(CommonValueMethods::getIntValuefromStr("12 GB"), 12);
    EXPECT_EQ(CommonValueMethods::getIntValuefromStr("0x1F"), 31);
    EXPECT_EQ(CommonValueMethods::getIntValuefromStr("size\n42 blocks"), 42);
    EXPECT_EQ(CommonValueMethods::getIntValuefromStr("n/a"), "n/a");
    EXPECT_EQ(CommonValueMethods::getIntValuefromStr(7), 7);
    // The "0x" prefix commits the text to hexadecimal, so bad digits throw, whereas "n/a" is
    // simply returned.
    EXPECT_THROW(CommonValueMethods::getIntValuefromStr("0xZZ"), InvalidValueError);

    EXPECT_EQ(CommonValueMethods::getFloatValuefromStr("12.5W"), 12.5);
    // The space before the unit makes this text come back as it is; "12.5W" converts. Exponents
    // are not read either, and converted values are rounded to two decimals, so -3.14159 becomes
    // -3.14.
    EXPECT_EQ(CommonValueMethods::getFloatValuefromStr("12.5 W"), "12.5 W");
    EXPECT_EQ(CommonValueMethods::getFloatValuefromStr("1e3"), "1e3");
    EXPECT_EQ(CommonValueMethods::getFloatValuefromStr("-3.14159C"), -3.14);
    EXPECT_EQ(CommonValueMethods::getFloatValuefromStr("+7"), 7.0);

    // The zero ends the text before 'x', the 255 is dropped and the outer spaces are trimmed. With
    // the zero first nothing is left, which gives nullopt and not an empty string.
    EXPECT_EQ(CommonValueMethods::arrayToStr({32, 'L', 'S', 'I', 255, ' ', 0, 'x'}), "LSI");
    EXPECT_EQ(CommonValueMethods::arrayToStr({0, 'x'}), std::nullopt);
    // The result holds code points, not bytes: the two bytes c3 a9 become the single entry 0xe9.
    EXPECT_EQ(CommonValueMethods::strToarray("A\xc3\xa9"), (std::vector<int64_t>{65, 0xe9}));
    EXPECT_EQ(CommonValueMethods::getHexString(CommonValueMethods::Bytes{0x0a, 0xff}), "0aff");
    EXPECT_EQ(CommonValueMethods::getHexString(std::nullopt), "");
    // The byte 0xff is not valid UTF-8. It is dropped here, but changeUnicodeToStr below throws on
    // it.
    EXPECT_EQ(CommonValueMethods::changeToStr(CommonValueMethods::Bytes{'a', 0xff, 'b'}), "ab");
    EXPECT_EQ(CommonValueMethods::changeToStr(Value()), "");
    EXPECT_EQ(CommonValueMethods::changeToStr(Value(3)), "3");
    EXPECT_THROW(CommonValueMethods::changeUnicodeToStr(CommonValueMethods::Bytes{0xff}), InvalidValueError);
    EXPECT_EQ(CommonValueMethods::changeValueToStr(Value(0)), "No");
    EXPECT_EQ(CommonValueMethods::changeValueToStr(Value("x")), "Yes");
    EXPECT_EQ(CommonValueMethods::removePrefix("OEM_x", "OEM_"), "x");
    EXPECT_THROW(CommonValueMethods::removePrefix(1, "a"), InvalidTypeError);

    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(CommonValueMethods::getIPandPort("[fe80::1]:8090"), (P{"fe80::1", "8090"}));
    EXPECT_EQ(CommonValueMethods::getIPandPort("10.0.0.1:80"), (P{"10.0.0.1", "80"}));
    EXPECT_EQ(CommonValueMethods::getIPandPort("[fe80::1]"), (P{"fe80::1", ""}));
    // Without brackets the colons of an IPv6 address cannot mark a port, so the whole text is the
    // address and the port is empty.
    EXPECT_EQ(CommonValueMethods::getIPandPort("fe80::1"), (P{"fe80::1", ""}));
    // The first octet is the highest byte: 10 * 2^24 + 1 = 167772161.
    EXPECT_EQ(CommonValueMethods::getBinIP("10.0.0.1"), 167772161);
    EXPECT_THROW(CommonValueMethods::getBinIP("10.0.0"), InvalidValueError);
    // The prefix must stand at the start of a name, which rules out "x-ifcfg"; the last argument
    // lists names to leave out.
    EXPECT_EQ(CommonValueMethods::getSpecialFile({"ifcfg-eth0", "x-ifcfg", "ifcfg-lo"}, "ifcfg-",
                                            std::vector<std::string>{"ifcfg-lo"}),
              std::vector<std::string>{"ifcfg-eth0"});
}

TEST(Numbers, BitsDivisionsAndSizes) {
    EXPECT_EQ(CommonValueMethods::getBit(3), 8);
    EXPECT_EQ(CommonValueMethods::SetBit(0, 2, 1), 4);
    EXPECT_EQ(CommonValueMethods::SetBit(7, 1, 0), 5);
    // A bit value other than 0 or 1 leaves the number as it was.
    EXPECT_EQ(CommonValueMethods::SetBit(7, 1, 2), 7);
    EXPECT_EQ(CommonValueMethods::ceilDivision(7, 2), 4);
    EXPECT_EQ(CommonValueMethods::ceilDivision(4, 2), 2);
    EXPECT_EQ(CommonValueMethods::ceilDivision(5, 0), 0);
    // Both operands become integers first: 9 / 4 rounds up to 3, while 9 / 4.9 would have given 2.
    EXPECT_EQ(CommonValueMethods::ceilDivision("9", 4.9), 3);
    EXPECT_EQ(CommonValueMethods::calcPercent(3, 0), std::nullopt);
    // Results are held between 0 and 100 and rounded to two decimals; a total of zero has no
    // percentage and gives nullopt.
    EXPECT_EQ(CommonValueMethods::calcPercent(150, 100), 100.0);
    EXPECT_EQ(CommonValueMethods::calcPercent(-5, 100), 0.0);
    EXPECT_EQ(CommonValueMethods::calcPercent(1, 3), 33.33);
    EXPECT_EQ(CommonValueMethods::convertdBmToMw(Value(0)), 1.0);
    // 10^(-3.5 / 10) is about 0.447, rounded to 0.45.
    EXPECT_EQ(CommonValueMethods::convertdBmToMw(Value(-3.5)), 0.45);
    EXPECT_EQ(CommonValueMethods::convertdBmToMw(Value("n/a")), "n/a");
    EXPECT_EQ(CommonValueMethods::stripSizeDDF2KB(255), Value());
    // The size is 0.5 KB doubled n times: 0.5 * 2^7 = 64. The code 255 stands outside this rule
    // and gives null.
    EXPECT_EQ(CommonValueMethods::stripSizeDDF2KB(7), 64);
    EXPECT_EQ(CommonValueMethods::stripSizeDDF2KB(0), 0.5);
    EXPECT_EQ(CommonValueMethods::stripSizeDDF2KB(11), 1024);
    struct Drive {
        int64_t n;
        const char* name;
    };
    // The values sit on the edges where the name grows: 26 one-letter names cover 0 to 25, 26 * 26
    // = 676 two-letter names cover 26 to 701, and 702 starts the three-letter ones.
    for (const auto& d : {Drive{0, "/dev/sda"}, Drive{25, "/dev/sdz"}, Drive{26, "/dev/sdaa"}, Drive{51, "/dev/sdaz"},
                          Drive{52, "/dev/sdba"}, Drive{701, "/dev/sdzz"}, Drive{702, "/dev/sdaaa"}})
        EXPECT_EQ(CommonValueMethods::num2driveLetter(d.n), d.name);
    EXPECT_THROW(CommonValueMethods::num2driveLetter(-1), InvalidTypeError);
    EXPECT_THROW(CommonValueMethods::num2driveLetter(1.0), InvalidTypeError);
}

TEST(Collections, SortPopAndJsonInfo) {
    Value list = Value::parse(R"([{"b": 1, "z": 0}, {"a": 1}, {"b": 2, "z": 0}, {"a": 2}])");
    // Records are ordered by their keys, not their values, and records with equal keys keep their
    // input order, as the next list shows with 3, 1, 2.
    CommonValueMethods::listSort(list);
    EXPECT_EQ(toJsonText(list), R"([{"a": 1}, {"a": 2}, {"b": 1, "z": 0}, {"b": 2, "z": 0}])");
    Value same = Value::parse(R"([{"k": 3}, {"k": 1}, {"k": 2}])");
    CommonValueMethods::listSort(same);
    EXPECT_EQ(toJsonText(same), R"([{"k": 3}, {"k": 1}, {"k": 2}])");
    Value plain = Value::parse(R"(["b", "a", "c"])");
    CommonValueMethods::listSort(plain);
    EXPECT_EQ(toJsonText(plain), R"(["a", "b", "c"])");

    Value mapping = Value::parse(R"({"a": 1, "b": 2, "c": 3})");
    // The list names the keys to keep; "x" is not in the mapping and is not added.
    CommonValueMethods::popNotExistItems(mapping, {"a", "c", "x"});
    EXPECT_EQ(toJsonText(mapping), R"({"a": 1, "c": 3})");

    const Value bag =
        Value::parse(R"({"Name": "n", "_local_handle": 3, "__local__x": 1, "items": [], "OEM_Tovane_State": "ok"})");
    // Both local keys and the empty list are dropped, and the OEM key is shortened to "State".
    EXPECT_EQ(toJsonText(CommonValueMethods::getJsonInfo(bag)), R"({"Name": "n", "State": "ok"})");
}

TEST(Other, ReferencesAndPointers) {
    Value schema = Value::parse(R"({
        "definitions": {"Port": {"type": "integer"}, "Net": {"properties": {"port": {"$ref": "#/definitions/Port"}}}},
        "properties": {"net": {"$ref": "#/definitions/Net"}, "list": [{"$ref": "#/definitions/Port"}]}})");
    // The schema is both the target and the source of the definitions. The reference inside Net is
    // replaced too, so "port" ends as the integer type.
    CommonValueMethods::replaceContentInfo(schema, schema, "$ref");
    EXPECT_EQ(toJsonText(schema["properties"]["net"]), R"({"properties": {"port": {"type": "integer"}}})");
    EXPECT_EQ(toJsonText(schema["properties"]["list"]), R"([{"$ref": "#/definitions/Port"}])");  // lists stay

    // A refers to itself, so replacing its references would never finish; the helper has to throw
    // instead.
    Value loop = Value::parse(R"({"definitions": {"A": {"next": {"$ref": "#/definitions/A"}}}, "root": {"$ref": "#/definitions/A"}})");
    EXPECT_THROW(CommonValueMethods::replaceContentInfo(loop, loop, "$ref"), KeloException);

    const Value doc = Value::parse(R"({"a": {"b": {"c": 1}}})");
    EXPECT_EQ(CommonValueMethods::getPointerContent(doc, "#/a/b"), Value::parse(R"({"c": 1})"));
    EXPECT_EQ(CommonValueMethods::getPointerContent(doc, "#/a/x"), Value());
    // A pointer that does not begin with "#/" yields the whole document, while a missing step
    // under "#/" yields null.
    EXPECT_EQ(CommonValueMethods::getPointerContent(doc, "a/b"), doc);
    EXPECT_EQ(CommonValueMethods::getPointerContent(doc, ""), doc);
}

TEST(Other, OffsetsAndSlots) {
    // Each next() moves on by the step and returns the offset with its lowest byte first, so 0x100
    // reads {0, 1, 0, 0}. The calls depend on their order.
    auto offsets = CommonValueMethods::getOffsetList(0x100);
    EXPECT_EQ(offsets.next(), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(offsets.next(), (std::array<uint8_t, 4>{0, 1, 0, 0}));
    EXPECT_EQ(offsets.next(), (std::array<uint8_t, 4>{0, 2, 0, 0}));
    EXPECT_THROW(CommonValueMethods::getOffsetList(0), InvalidValueError);
    EXPECT_THROW(CommonValueMethods::getOffsetList("4"), InvalidTypeError);

    const Value silk = Value::parse(R"([{"PhyId": 0, "SlotId": 3, "RootBDF": "0000:3b:00.0"},
                                        {"PhyId": 1, "SlotId": 4, "RootBDF": "0000:3b:00.0"}, {"PhyId": 2}])");
    // Entries are grouped by RootBDF, with PhyId in the port name and SlotId in the slot name. The
    // third entry lacks both other fields and is left out.
    EXPECT_EQ(toJsonText(CommonValueMethods::convertSilkListToDict(silk)),
              R"({"0000:3b:00.0": {"Port0": "HDDPlaneDisk3", "Port1": "HDDPlaneDisk4"}})");
    EXPECT_EQ(CommonValueMethods::convertSilkListToDict("x"), Value::object());
}

}  // namespace
}  // namespace kelo
