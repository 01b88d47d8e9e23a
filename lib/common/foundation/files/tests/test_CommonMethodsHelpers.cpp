#include "lib/common/foundation/files/CommonMethods.h"

#include "lib/common/foundation/values/Exceptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo {
namespace {

TEST(RequestData, CheckJsonData) {
    struct Case {
        Value data;
        int64_t code;
        const char* payload;
    };
    const Case cases[] = {
        {Value(), 0, "null"},
        {Value::parse(R"({"a": 1})"), 0, R"({"a": 1})"},
        {R"({"a": {"b": 1}})", 0, R"({"a": {"b": 1}})"},
        {"[1, 2]", 1, R"("Request data is not json.")"},
        {"{nope", 1, R"("Request data is not json.")"},
        {R"({"a": 1, "b": {"c": 1, "c": 2}})", 1, R"("Duplicate attributes: c.")"},
        {R"({"a": [{"x": 1, "x": 2}]})", 1, R"("Duplicate attributes: x.")"},
        // Inner objects are judged first, as they are finished first.
        {R"({"a": 1, "a": 2, "b": {"c": 1, "c": 2}})", 1, R"("Duplicate attributes: c.")"},
        {R"({"a": 1, "a": 2})", 1, R"("Duplicate attributes: a.")"},
        // A repeat inside text that does not parse is still not JSON.
        {R"({"a": {"b": 1, "b": 2}, nope)", 1, R"("Request data is not json.")"},
        {R"({"a": 1} {"b": 2})", 1, R"("Request data is not json.")"},
        {R"({"a": {"b": 1}, "c": {"b": 2}})", 0, R"({"a": {"b": 1}, "c": {"b": 2}})"},
    };
    for (const auto& c : cases) {
        const auto r = CommonMethods::checkJsonData(c.data);
        EXPECT_EQ(r.code, c.code) << toJsonText(c.data);
        EXPECT_EQ(toJsonText(r.data), c.payload) << toJsonText(c.data);
    }
}

TEST(RequestData, ParamsAndFilling) {
    EXPECT_THROW(CommonMethods::checkParams(Value::parse(R"({"a": 1})"), {"a", "b"}), KeloException);
    try {
        CommonMethods::checkParams(Value::parse(R"({"a": 1, "c": 2})"), {"a", "b"});
        ADD_FAILURE();
    } catch (const KeloException& e) {
        EXPECT_STREQ(e.what(), "Invalid parameter, b is needed.");
    }

    Value target = Value::parse(R"({"Name": "", "Port": 0})");
    EXPECT_EQ(CommonMethods::getDictFromRequestData(R"({"Name": "x", "Port": 5})", &target, std::vector<std::string>{"Name"}),
              ResultPair(0, "Get dict from requestData successfully."));
    EXPECT_EQ(toJsonText(target), R"({"Name": "x", "Port": 5})");
    EXPECT_EQ(CommonMethods::getDictFromRequestData(R"({"Other": 1})", &target),
              ResultPair(1, "Invalid parameter: Other."));
    EXPECT_EQ(CommonMethods::getDictFromRequestData(Value(), &target),
              ResultPair(1, "The request data cannot be empty."));
    EXPECT_EQ(CommonMethods::getDictFromRequestData(R"({"a": 1})", nullptr), ResultPair(1, "Request data is invalid."));
    EXPECT_EQ(CommonMethods::getDictFromRequestData("[1]", &target), ResultPair(1, "Invalid parameter."));

    Value attributes = Value::parse(R"({"Name": null, "_message": "keep"})");
    CommonMethods::fullJsonToObject(attributes, R"({"Name": "n", "_message": "no", "Extra": 1})");
    EXPECT_EQ(toJsonText(attributes), R"({"Name": "n", "_message": "keep"})");
    EXPECT_THROW(CommonMethods::fullJsonToObject(attributes, R"({"Extra": 1})", true), KeloException);
    EXPECT_THROW(CommonMethods::fullJsonToObject(attributes, "[1]"), InvalidTypeError);
    CommonMethods::fullJsonToObject(attributes, "not json");  // logged, nothing changes
    EXPECT_EQ(attributes["Name"], "n");

    const std::vector<CommonMethods::ParaCheck> checks{
        {"Name", "x", CommonMethods::ParaType::String, "str"},
        {"Port", "80", CommonMethods::ParaType::Integer, "int"},
    };
    EXPECT_EQ(CommonMethods::checkParaType(checks), ResultPair(400, "Port is invalid because its type is not int."));
    EXPECT_EQ(CommonMethods::checkParaType({checks[0]}), ResultPair(200, "Check type of parameters successfully."));
}

TEST(Checks, PathsPortsAndInputs) {
    const std::string pattern = R"(^/[A-Za-z0-9_/]+$)";
    EXPECT_EQ(CommonMethods::checkPath(5), ResultPair(400, "LogPath is invalid because its type is not string."));
    EXPECT_EQ(CommonMethods::checkPath(""), ResultPair(400, "LogPath can not be empty."));
    EXPECT_EQ(CommonMethods::checkPath("/abcdef", 4), ResultPair(400, "LogPath can not be longer than 4."));
    EXPECT_EQ(CommonMethods::checkPath("/var/log", 64, pattern), ResultPair(200, "Path is valid."));
    // Whole input only: no prefix, no line of several, no final line break.
    for (const char* bad : {"/var/log;rm -rf /", "/var/log\n", "/var/log\n/x;y", "x/var/log"})
        EXPECT_EQ(CommonMethods::checkPath(bad, 64, pattern).code, 400) << bad;
    EXPECT_EQ(CommonMethods::checkPath("/var/log;x", 64, pattern).message(), "LogPath:/var/log;x is invalid.");

    EXPECT_TRUE(CommonMethods::isLegalOfInputParam("[a-z]+", "abc"));
    EXPECT_FALSE(CommonMethods::isLegalOfInputParam("[a-z]+", "abc\n"));
    EXPECT_FALSE(CommonMethods::isLegalOfInputParam("^[a-z]+$", "abc\ndef"));
    EXPECT_FALSE(CommonMethods::isLegalOfInputParam("[a-z]+", "abc1"));
    EXPECT_FALSE(CommonMethods::isLegalOfInputParam("([", "abc"));

    for (const Value& port : {Value("8090"), Value(1), Value(65535)}) EXPECT_TRUE(CommonMethods::checkServerPort(port));
    for (const Value& port : {Value("0"), Value(65536), Value("-1"), Value("80a"), Value(80.0), Value(true), Value()})
        EXPECT_FALSE(CommonMethods::checkServerPort(port)) << toJsonText(port);

    EXPECT_TRUE(CommonMethods::checkUserInfo("admin", std::string(32, 'p')));
    EXPECT_FALSE(CommonMethods::checkUserInfo("admin", std::string(33, 'p')));
    EXPECT_FALSE(CommonMethods::checkUserInfo("", "p"));
    EXPECT_FALSE(CommonMethods::checkUserInfo(1, "p"));
    EXPECT_TRUE(CommonMethods::checkInputValueScope(5, 0, 10));
    EXPECT_FALSE(CommonMethods::checkInputValueScope(-1, -5, 10));
    EXPECT_FALSE(CommonMethods::checkInputValueScope(5.0, 0, 10));
    EXPECT_TRUE(CommonMethods::isListOfStrings(Value::array()));
    EXPECT_FALSE(CommonMethods::isListOfStrings(Value::array({"a", 1})));
    for (const char* ip : {"10.0.0.1", "255.255.255.255", "010.000.0.1"}) EXPECT_TRUE(CommonMethods::isIPv4Format(ip));
    for (const char* ip : {"", "10.0.0", "10.0.0.256", "1.2.3.4.5", "1..2.3", "0001.1.1.1", " 1.1.1.1"})
        EXPECT_FALSE(CommonMethods::isIPv4Format(ip)) << ip;
    EXPECT_EQ(CommonMethods::replaceBlank("a\tb\nc\rd"), "a b c d");
}

TEST(ToolOutput, ValuesAndNumbers) {
    EXPECT_EQ(CommonMethods::getValueByKey("Chip Type : X:Y", "Chip Type", ":", true), "X:Y");
    EXPECT_EQ(CommonMethods::getValueByKey("Chip Type : X:Y", "Chip Type", ":"), "");
    EXPECT_EQ(CommonMethods::getValueByKey("PCIe Bus Info : 0000:3b:00.0", "PCIe Bus Info", ":", true),
              "0000:3b:00.0");
    EXPECT_EQ(CommonMethods::getValueByKey("a\nk: x: y\nk: z", R"(\w+:)"), "y");
    EXPECT_EQ(CommonMethods::getValueByKey("size: 10 GB", "size:", " "), "10");
    EXPECT_EQ(CommonMethods::getValueByKey("k=v", "k=", std::nullopt, false, true), "v");
    EXPECT_EQ(CommonMethods::getValueByKey("nothing", "key"), std::nullopt);
    EXPECT_EQ(CommonMethods::getValueByKey(std::nullopt, "key"), std::nullopt);
    EXPECT_EQ(CommonMethods::parseKeyColonValue("Firmware      : 1.2.3\n", "Firmware"), "1.2.3");

    EXPECT_EQ(CommonMethods::getIntValuefromStr("1,234"), 1234);
    EXPECT_EQ(CommonMethods::getIntValuefromStr("1,234 MB"), "1,234 MB");
    EXPECT_EQ(CommonMethods::getIntValuefromStr("12 GB"), 12);
    EXPECT_EQ(CommonMethods::getIntValuefromStr("0x1F"), 31);
    EXPECT_EQ(CommonMethods::getIntValuefromStr("size\n42 blocks"), 42);
    EXPECT_EQ(CommonMethods::getIntValuefromStr("n/a"), "n/a");
    EXPECT_EQ(CommonMethods::getIntValuefromStr(7), 7);
    EXPECT_THROW(CommonMethods::getIntValuefromStr("0xZZ"), InvalidValueError);

    EXPECT_EQ(CommonMethods::getFloatValuefromStr("12.5W"), 12.5);
    EXPECT_EQ(CommonMethods::getFloatValuefromStr("12.5 W"), "12.5 W");
    EXPECT_EQ(CommonMethods::getFloatValuefromStr("1e3"), "1e3");
    EXPECT_EQ(CommonMethods::getFloatValuefromStr("-3.14159C"), -3.14);
    EXPECT_EQ(CommonMethods::getFloatValuefromStr("+7"), 7.0);

    EXPECT_EQ(CommonMethods::arrayToStr({32, 'L', 'S', 'I', 255, ' ', 0, 'x'}), "LSI");
    EXPECT_EQ(CommonMethods::arrayToStr({0, 'x'}), std::nullopt);
    EXPECT_EQ(CommonMethods::strToarray("A\xc3\xa9"), (std::vector<int64_t>{65, 0xe9}));
    EXPECT_EQ(CommonMethods::getHexString(CommonMethods::Bytes{0x0a, 0xff}), "0aff");
    EXPECT_EQ(CommonMethods::getHexString(std::nullopt), "");
    EXPECT_EQ(CommonMethods::changeToStr(CommonMethods::Bytes{'a', 0xff, 'b'}), "ab");
    EXPECT_EQ(CommonMethods::changeToStr(Value()), "");
    EXPECT_EQ(CommonMethods::changeToStr(Value(3)), "3");
    EXPECT_THROW(CommonMethods::changeUnicodeToStr(CommonMethods::Bytes{0xff}), InvalidValueError);
    EXPECT_EQ(CommonMethods::changeValueToStr(Value(0)), "No");
    EXPECT_EQ(CommonMethods::changeValueToStr(Value("x")), "Yes");
    EXPECT_EQ(CommonMethods::removePrefix("OEM_x", "OEM_"), "x");
    EXPECT_THROW(CommonMethods::removePrefix(1, "a"), InvalidTypeError);

    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(CommonMethods::getIPandPort("[fe80::1]:8090"), (P{"fe80::1", "8090"}));
    EXPECT_EQ(CommonMethods::getIPandPort("10.0.0.1:80"), (P{"10.0.0.1", "80"}));
    EXPECT_EQ(CommonMethods::getIPandPort("[fe80::1]"), (P{"fe80::1", ""}));
    EXPECT_EQ(CommonMethods::getIPandPort("fe80::1"), (P{"fe80::1", ""}));
    EXPECT_EQ(CommonMethods::getBinIP("10.0.0.1"), 167772161);
    EXPECT_THROW(CommonMethods::getBinIP("10.0.0"), InvalidValueError);
    EXPECT_EQ(CommonMethods::getSpecialFile({"ifcfg-eth0", "x-ifcfg", "ifcfg-lo"}, "ifcfg-",
                                            std::vector<std::string>{"ifcfg-lo"}),
              std::vector<std::string>{"ifcfg-eth0"});
}

TEST(Numbers, BitsDivisionsAndSizes) {
    EXPECT_EQ(CommonMethods::getBit(3), 8);
    EXPECT_EQ(CommonMethods::SetBit(0, 2, 1), 4);
    EXPECT_EQ(CommonMethods::SetBit(7, 1, 0), 5);
    EXPECT_EQ(CommonMethods::SetBit(7, 1, 2), 7);
    EXPECT_EQ(CommonMethods::ceilDivision(7, 2), 4);
    EXPECT_EQ(CommonMethods::ceilDivision(4, 2), 2);
    EXPECT_EQ(CommonMethods::ceilDivision(5, 0), 0);
    EXPECT_EQ(CommonMethods::ceilDivision("9", 4.9), 3);
    EXPECT_DOUBLE_EQ(CommonMethods::checkDivision(1, 4), 0.25);
    EXPECT_EQ(CommonMethods::checkDivision(1, 0), 0);
    EXPECT_EQ(CommonMethods::checkDivision("a", 1), 0);
    EXPECT_EQ(CommonMethods::calcPercent(3, 0), std::nullopt);
    EXPECT_EQ(CommonMethods::calcPercent(150, 100), 100.0);
    EXPECT_EQ(CommonMethods::calcPercent(-5, 100), 0.0);
    EXPECT_EQ(CommonMethods::calcPercent(1, 3), 33.33);
    EXPECT_EQ(CommonMethods::convertdBmToMw(Value(0)), 1.0);
    EXPECT_EQ(CommonMethods::convertdBmToMw(Value(-3.5)), 0.45);
    EXPECT_EQ(CommonMethods::convertdBmToMw(Value("n/a")), "n/a");
    EXPECT_EQ(CommonMethods::stripSizeDDF2KB(255), Value());
    EXPECT_EQ(CommonMethods::stripSizeDDF2KB(7), 64);
    EXPECT_EQ(CommonMethods::stripSizeDDF2KB(0), 0.5);
    EXPECT_EQ(CommonMethods::stripSizeDDF2KB(11), 1024);
    struct Drive {
        int64_t n;
        const char* name;
    };
    for (const auto& d : {Drive{0, "/dev/sda"}, Drive{25, "/dev/sdz"}, Drive{26, "/dev/sdaa"}, Drive{51, "/dev/sdaz"},
                          Drive{52, "/dev/sdba"}, Drive{701, "/dev/sdzz"}, Drive{702, "/dev/sdaaa"}})
        EXPECT_EQ(CommonMethods::num2driveLetter(d.n), d.name);
    EXPECT_THROW(CommonMethods::num2driveLetter(-1), InvalidTypeError);
    EXPECT_THROW(CommonMethods::num2driveLetter(1.0), InvalidTypeError);
}

TEST(Collections, SortPopAndJsonInfo) {
    Value list = Value::parse(R"([{"b": 1, "z": 0}, {"a": 1}, {"b": 2, "z": 0}, {"a": 2}])");
    CommonMethods::listSort(list);
    EXPECT_EQ(toJsonText(list), R"([{"a": 1}, {"a": 2}, {"b": 1, "z": 0}, {"b": 2, "z": 0}])");
    Value same = Value::parse(R"([{"k": 3}, {"k": 1}, {"k": 2}])");
    CommonMethods::listSort(same);
    EXPECT_EQ(toJsonText(same), R"([{"k": 3}, {"k": 1}, {"k": 2}])");
    Value plain = Value::parse(R"(["b", "a", "c"])");
    CommonMethods::listSort(plain);
    EXPECT_EQ(toJsonText(plain), R"(["a", "b", "c"])");

    Value mapping = Value::parse(R"({"a": 1, "b": 2, "c": 3})");
    CommonMethods::popNotExistItems(mapping, {"a", "c", "x"});
    EXPECT_EQ(toJsonText(mapping), R"({"a": 1, "c": 3})");

    const Value bag =
        Value::parse(R"({"Name": "n", "_local_handle": 3, "__local__x": 1, "items": [], "OEM_Tovane_State": "ok"})");
    EXPECT_EQ(toJsonText(CommonMethods::getJsonInfo(bag)), R"({"Name": "n", "State": "ok"})");
}

TEST(Other, ETagAgreesAcrossProcesses) {
    const Value content = Value::parse(R"({"Kelo_System": {"Kelo_user": "kelo", "port": 8091, "ratio": 0.5,
                                           "list": ["\u00e9", true, null]}})");
    const std::string etag = CommonMethods::generateETag(content);
    ASSERT_EQ(etag.size(), 16u);
    EXPECT_EQ(etag.find_first_not_of("0123456789abcdef"), std::string::npos);
    Value changed = content;
    changed["Kelo_System"]["port"] = 8092;
    EXPECT_NE(CommonMethods::generateETag(changed), etag);

    // The other process receives the content as JSON text, as over the channel.
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(toChild[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        const auto parsed = parseJsonText(text);
        const std::string theirs = parsed ? CommonMethods::generateETag(*parsed) : "unparsed";
        (void)!::write(fromChild[1], theirs.data(), theirs.size());
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    const std::string text = toJsonText(content);
    ASSERT_EQ(::write(toChild[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(toChild[1]);
    std::string theirs;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(fromChild[0], buffer, sizeof buffer)) > 0) theirs.append(buffer, static_cast<size_t>(n));
    ::close(fromChild[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(theirs, etag);
}

TEST(Other, LocksRandomAndLogSuppression) {
    auto& lock = CommonMethods::getSharedLock("upgrade_or_reset");
    EXPECT_EQ(&lock, &CommonMethods::getSharedLock("upgrade_or_reset"));
    EXPECT_NE(&lock, &CommonMethods::getSharedLock("other"));
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    std::thread([&] { lock.unlock(); }).join();  // another thread may release it
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();

    const auto random = CommonMethods::getRandomForLinux(16);
    ASSERT_TRUE(random);
    EXPECT_EQ(random->size(), 32u);
    EXPECT_NE(random, CommonMethods::getRandomForLinux(16));
    EXPECT_EQ(CommonMethods::getRandomForLinux("16"), std::nullopt);

    FakeClock clock;
    Value store = Value::object();
    EXPECT_TRUE(CommonMethods::isNeedWriteLog("disk failed", store, 3600, clock));
    clock.advance(std::chrono::minutes(59));
    EXPECT_FALSE(CommonMethods::isNeedWriteLog("disk failed", store, 3600, clock));
    EXPECT_TRUE(CommonMethods::isNeedWriteLog("other", store, 3600, clock));
    clock.advance(std::chrono::hours(25));
    EXPECT_TRUE(CommonMethods::isNeedWriteLog("disk failed", store, 3600, clock));
    Value notStore = Value::array();
    EXPECT_FALSE(CommonMethods::isNeedWriteLog("x", notStore, 3600, clock));
}

TEST(Other, ReferencesAndPointers) {
    Value schema = Value::parse(R"({
        "definitions": {"Port": {"type": "integer"}, "Net": {"properties": {"port": {"$ref": "#/definitions/Port"}}}},
        "properties": {"net": {"$ref": "#/definitions/Net"}, "list": [{"$ref": "#/definitions/Port"}]}})");
    CommonMethods::replaceContentInfo(schema, schema, "$ref");
    EXPECT_EQ(toJsonText(schema["properties"]["net"]), R"({"properties": {"port": {"type": "integer"}}})");
    EXPECT_EQ(toJsonText(schema["properties"]["list"]), R"([{"$ref": "#/definitions/Port"}])");  // lists stay

    Value loop = Value::parse(R"({"definitions": {"A": {"next": {"$ref": "#/definitions/A"}}}, "root": {"$ref": "#/definitions/A"}})");
    EXPECT_THROW(CommonMethods::replaceContentInfo(loop, loop, "$ref"), KeloException);

    const Value doc = Value::parse(R"({"a": {"b": {"c": 1}}})");
    EXPECT_EQ(CommonMethods::getPointerContent(doc, "#/a/b"), Value::parse(R"({"c": 1})"));
    EXPECT_EQ(CommonMethods::getPointerContent(doc, "#/a/x"), Value());
    EXPECT_EQ(CommonMethods::getPointerContent(doc, "a/b"), doc);
    EXPECT_EQ(CommonMethods::getPointerContent(doc, ""), doc);
}

TEST(Other, OffsetsAndSlots) {
    auto offsets = CommonMethods::getOffsetList(0x100);
    EXPECT_EQ(offsets.next(), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(offsets.next(), (std::array<uint8_t, 4>{0, 1, 0, 0}));
    EXPECT_EQ(offsets.next(), (std::array<uint8_t, 4>{0, 2, 0, 0}));
    EXPECT_THROW(CommonMethods::getOffsetList(0), InvalidValueError);
    EXPECT_THROW(CommonMethods::getOffsetList("4"), InvalidTypeError);

    const Value silk = Value::parse(R"([{"PhyId": 0, "SlotId": 3, "RootBDF": "0000:3b:00.0"},
                                        {"PhyId": 1, "SlotId": 4, "RootBDF": "0000:3b:00.0"}, {"PhyId": 2}])");
    EXPECT_EQ(toJsonText(CommonMethods::convertSilkListToDict(silk)),
              R"({"0000:3b:00.0": {"Port0": "HDDPlaneDisk3", "Port1": "HDDPlaneDisk4"}})");
    EXPECT_EQ(CommonMethods::convertSilkListToDict("x"), Value::object());
}

}  // namespace
}  // namespace kelo
