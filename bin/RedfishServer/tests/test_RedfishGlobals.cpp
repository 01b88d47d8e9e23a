/*
 * Exercises the RedfishGlobals helpers and RedfishMain::checkIPConfig in process, with no server
 * and no collector started: address checks, template filling, the shaping of collector replies
 * into RfResponse, action parameters, identifiers and log redaction. Bodies are compared either as
 * parsed values, where spacing does not count, or as raw text, where spacing, key order and
 * quoting belong to the expected answer. The two tests that read disable_ipv6 point the proc root
 * at a temporary folder; that root outlives a test, so they set it back to /proc at their end.
 */
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/RedfishMain.h"
#include "bin/RedfishServer/tests/FakeRedfishChannel.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

// Unwraps the result on the spot, so it suits text that is known to be JSON. A body that is not
// JSON stops the test here, before the comparison around it.
Value parse(const std::string& text) { return parseJsonText(text).value(); }
Value body(const RfResponse& response) { return parse(response.body); }

TEST(AddressChecks, IpFormats) {
    struct Case {
        // Optional, so that a missing address and an empty one are separate rows.
        std::optional<std::string> text;
        int expected;
    };
    const Case cases[] = {
        {"192.168.1.1", 1}, {"010.1.1.1", 1},     {"255.255.255.255", 1}, {"256.1.1.1", 0},
        {"1.1.1", 0},       {"1.1.1.1.1", 0},     {"1.1.1.", 0},          {"1..1.1", 0},
        {"0001.1.1.1", 0},  {" 1.1.1.1", 0},      {"fe80::2", 2},         {"fe80::2%veth", 2},
        {"fe80::2%", 0},    {" ::1 ", 2},         {"::ffff:1.2.3.4", 2},  {"::ffff:01.2.3.4", 0},
        {"1:2:3:4:5:6:7:8", 2}, {"1:2:3:4:5:6:7:8:9", 0}, {"12345::1", 0}, {"::1::2", 0},
        {"", 0},            {std::nullopt, 0},   {"abc", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RedfishGlobals::IPFormatChk(c.text), c.expected) << c.text.value_or("<none>");
    }
}

TEST(AddressChecks, Netmasks) {
    for (const char* good : {"255.255.255.0", "255.255.255.255", "0.0.0.0", "255.128.0.0", "255.255.254.0"}) {
        EXPECT_TRUE(RedfishGlobals::netmaskFormatChk(std::string(good))) << good;
    }
    // The first three have the right shape but a one bit after a zero bit; the last two fail as
    // addresses already.
    for (const char* bad : {"255.0.255.0", "255.255.255.1", "0.255.255.255", "255.255.255", "a.b.c.d"}) {
        EXPECT_FALSE(RedfishGlobals::netmaskFormatChk(std::string(bad))) << bad;
    }
    EXPECT_FALSE(RedfishGlobals::netmaskFormatChk(std::nullopt));
}

TEST(AddressChecks, Ipv6DisableFileOfVeth) {
    test::TempInstallRoot root(false);
    RedfishGlobals::setProcRootForTest(root.file("proc"));
    EXPECT_FALSE(RedfishGlobals::checkIpv6Disable());  // no file: enabled
    // The blank and the newline around the digit must not change the verdict, since the kernel's
    // own file ends in a newline.
    root.write("proc/sys/net/ipv6/conf/veth/disable_ipv6", " 0\n");
    EXPECT_FALSE(RedfishGlobals::checkIpv6Disable());
    root.write("proc/sys/net/ipv6/conf/veth/disable_ipv6", "1\n");
    EXPECT_TRUE(RedfishGlobals::checkIpv6Disable());
    // Without this, later tests in the same process would go on looking below this test's folder.
    RedfishGlobals::setProcRootForTest("/proc");
}

TEST(CheckIPConfig, FirstFailureWins) {
    struct Case {
        std::string host, bmc, hostMask, bmcMask;
        std::string message;
    };
    const std::string rule =
        "The first digit of an IP address must be greater than 0 and smaller than 223 and it cannot be 127.";
    const Case cases[] = {
        {"10.0.0.2", "10.0.0.3", "255.255.255.0", "255.255.255.0", "Check IP validity successfully"},
        {"223.1.1.1", "223.1.1.2", "255.255.255.0", "255.255.255.0", "Check IP validity successfully"},
        {"224.1.1.1", "10.0.0.3", "255.255.255.0", "255.255.255.0", "The Kelo IP address format is invalid." + rule},
        {"127.0.0.2", "10.0.0.3", "255.255.255.0", "255.255.255.0", "The Kelo IP address format is invalid." + rule},
        {"0.1.1.1", "10.0.0.3", "255.255.255.0", "255.255.255.0", "The Kelo IP address format is invalid." + rule},
        {"host", "10.0.0.3", "255.255.255.0", "255.255.255.0", "The Kelo IP address format is invalid."},
        {"10.0.0.2", "bmc", "255.255.255.0", "255.255.255.0", "The Tarn IP address format is invalid."},
        {"10.0.0.2", "127.0.0.1", "255.255.255.0", "255.255.255.0", "The Tarn IP address format is invalid." + rule},
        {"10.0.0.2", "10.0.0.3", "255.0.255.0", "255.255.255.0", "The Kelo subnet mask format is invalid."},
        {"10.0.0.2", "10.0.0.3", "255.255.255.0", "1.2.3.4", "The Tarn subnet mask format is invalid."},
        {"10.0.0.2", "10.0.1.2", "255.255.255.0", "255.255.255.0",
         "Failed to verify the IP address. The Kelo and Tarn are on different network segments."},
        {"10.0.0.2", "10.0.0.2", "255.255.255.0", "255.255.255.0",
         "Failed to verify the IP address. The Kelo and Tarn host IDs are the same."},
    };
    for (const Case& c : cases) {
        const ResultPair result = RedfishMain::checkIPConfig(c.host, c.bmc, c.hostMask, c.bmcMask);
        EXPECT_EQ(result.message(), c.message) << c.host << " " << c.bmc;
        // The code follows from the message, so the table needs no column for it: 0 for the
        // success text, 1 for the others.
        EXPECT_EQ(result.code, c.message == "Check IP validity successfully" ? 0 : 1);
    }
}

TEST(CheckIPConfig, Ipv6HostOnlyAsksWhetherIpv6IsOn) {
    test::TempInstallRoot root(false);
    RedfishGlobals::setProcRootForTest(root.file("proc"));
    // With an IPv6 host the other three arguments may be absent. The folder holds no disable_ipv6
    // yet, which counts as enabled.
    EXPECT_EQ(RedfishMain::checkIPConfig("fe80::2", std::nullopt, std::nullopt, std::nullopt).code, 0);
    root.write("proc/sys/net/ipv6/conf/veth/disable_ipv6", "1");
    EXPECT_EQ(RedfishMain::checkIPConfig("fe80::2", std::nullopt, std::nullopt, std::nullopt).message(),
              "IPv6 is disabled for veth in this host.");
    RedfishGlobals::setProcRootForTest("/proc");
}

TEST(TemplateFill, WholeValueOfTheFirstMatchAndNestedFill) {
    // Health and State occur several times in the data, at different depths, so the expectations
    // below show which occurrence wins.
    Value templ = parse(R"({"Id": "x", "Status": {"Health": "OK"}, "@odata.id": "/a/oDataID",
                            "Oem": {"Health": null, "Deep": [{"State": null}]}, "Keep": 1})");
    const Value data = parse(R"({"Status": {"Health": "Warning", "State": "Enabled"}, "Health": "Critical",
                                  "@odata.id": "/evil", "Id": "7", "Extra": {"State": "Absent"}})");
    RedfishGlobals::replaceKVList(templ, data);
    // The matching value is taken whole: Status gains State, which the template's own Status
    // lacks.
    EXPECT_EQ(templ["Status"], parse(R"({"Health": "Warning", "State": "Enabled"})"));
    // The template keeps its own @odata.id although the data offers one, so collector data cannot
    // redirect a link.
    EXPECT_EQ(templ["@odata.id"], "/a/oDataID");
    // The data holds Health twice. The outer "Critical" wins over Status.Health, although Status
    // is written first.
    EXPECT_EQ(templ["Oem"]["Health"], "Critical");
    // Shallower members of an object come before deeper ones: Status.State.
    EXPECT_EQ(templ["Oem"]["Deep"][0]["State"], "Enabled");
    // A key without a match in the data keeps the template's value.
    EXPECT_EQ(templ["Keep"], 1);
    EXPECT_EQ(templ["Id"], "7");
}

TEST(TemplateFill, PluginPairIsEscapedForJson) {
    EXPECT_EQ(RedfishGlobals::replacePluginNameAndID(R"({"a": "/redfish/v1/_SoftwareName/_SoftwareID/x"})", "Sms",
                                                     "1"),
              R"({"a": "/redfish/v1/Sms/1/x"})");
    // Pasted in raw, the quote in the name would end the JSON string early and the text would no
    // longer parse.
    const std::string text =
        RedfishGlobals::replacePluginNameAndID(R"({"a": "_SoftwareName/_SoftwareID"})", "a\"b", "1");
    EXPECT_EQ(parse(text)["a"], "a\"b/1");
}

TEST(ReplyJudging, CollectionMembers) {
    const Value templ = parse(R"({"Members@odata.count": 9, "Members": [{"@odata.id": "/p/oDataPrefixID/Drives/entityID"}]})");
    // An empty list sets the count to 0 but leaves one empty object in Members, unlike the item
    // list further down, which becomes an empty array.
    RfResponse empty = RedfishGlobals::updateJsonOfMemCountAndOdataId(templ, Value{{"status", 200}, {"message", Value::array()}},
                                                                      "e", "Sms", "1");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(body(empty), parse(R"({"Members@odata.count": 0, "Members": [{}]})"));
    // The single template member is repeated for each name in the message: entityID becomes a,
    // then b, and oDataPrefixID becomes the last argument, P.
    RfResponse two = RedfishGlobals::updateJsonOfMemCountAndOdataId(
        templ, Value{{"status", 200}, {"message", {"a", "b"}}}, "e", "Sms", "1", "P");
    EXPECT_EQ(body(two), parse(R"({"Members@odata.count": 2, "Members": [{"@odata.id": "/p/P/Drives/a"},
                                                                        {"@odata.id": "/p/P/Drives/b"}]})"));
}

TEST(ReplyJudging, FailuresAndItems) {
    test::LogCapture log(log::httpLogger());
    const Value templ = parse(R"({"Id": 1})");
    RfResponse notFound = RedfishGlobals::updateJsonOfList(templ, parse(R"({"status": 404, "message": "gone"})"), "e",
                                                           "S", "1");
    EXPECT_EQ(notFound.status, 404);
    EXPECT_EQ(body(notFound), parse(R"({"status": 404, "message": "gone"})"));
    // A 404 from the collector is handed on with its own status and message and must not show up
    // as an error in the log.
    EXPECT_FALSE(log.contains("gone", log::Level::Error));
    // A null reply has neither status nor message, so it becomes a 500 with a fixed text; the text
    // passed in does not reach the body.
    RfResponse odd = RedfishGlobals::updateJsonOfList(templ, nullptr, "Failed to query the information.", "S", "1");
    EXPECT_EQ(odd.status, 500);
    EXPECT_EQ(body(odd), parse(R"({"status": 500, "message": "Internal server error"})"));

    const Value items = parse(R"({"Items": [{"PhyId": null, "Nested": {"LossDwordSynchCount": 0}}]})");
    // The message items are flat, yet LossDwordSynchCount is filled inside Nested, as keys are
    // matched at any depth of the template. The second item brings no count, and its row is
    // expected to show 5, the value filled for the item before it.
    RfResponse filled = RedfishGlobals::updateJsonOfItemListAndOdataId(
        items, parse(R"({"status": 200, "message": [{"PhyId": 1, "LossDwordSynchCount": 5}, {"PhyId": 2}]})"), "e",
        "S", "1");
    EXPECT_EQ(body(filled)["Items"],
              parse(R"([{"PhyId": 1, "Nested": {"LossDwordSynchCount": 5}}, {"PhyId": 2, "Nested": {"LossDwordSynchCount": 5}}])"));
    RfResponse none = RedfishGlobals::updateJsonOfItemListAndOdataId(
        items, parse(R"({"status": 200, "message": []})"), "e", "S", "1");
    EXPECT_EQ(body(none)["Items"], Value::array());
}

TEST(Answers, TaskReplies) {
    const RfResponse numeric =
        RedfishGlobals::makeResponseOfTask(parse(R"({"status": 200, "message": {"TaskId": 7, "User": "u"}})"));
    EXPECT_EQ(numeric.status, 200);
    // A numeric task ID is turned into a string in a fixed sentence, and the rest of the message,
    // here User, is dropped.
    EXPECT_EQ(numeric.body, R"({"status": 200, "message": "A task is created.", "TaskId": "7"})");
    const RfResponse other = RedfishGlobals::makeResponseOfTask(
        parse(R"({"status": 200, "message": {"TaskId": "a7", "User": "u", "Password": "p", "X": 1}})"));
    // An ID that is not a number takes another path: the message passes through, less User and
    // Password.
    EXPECT_EQ(body(other), parse(R"({"status": 200, "message": {"TaskId": "a7", "X": 1}})"));
    // Status 200 without a TaskId is treated as a failure, since the client would have nothing to
    // follow.
    const RfResponse noTask = RedfishGlobals::makeResponseOfTask(parse(R"({"status": 200, "message": {}})"));
    EXPECT_EQ(noTask.status, 500);
    EXPECT_EQ(body(noTask)["error"]["@Message.ExtendedInfo"][0]["MessageArgs"], parse(R"(["Internal server error"])"));
    const RfResponse refused = RedfishGlobals::makeResponseOfTask(
        parse(R"({"status": 400, "message": "Task ID: 3 is running."})"), "Network configuration failed.");
    EXPECT_EQ(refused.status, 400);
    const Value entry = body(refused)["error"]["@Message.ExtendedInfo"][0];
    // The caller's text becomes Message, while the collector's own reason moves to MessageArgs, so
    // both reach the client.
    EXPECT_EQ(entry["Message"], "Network configuration failed.");
    EXPECT_EQ(entry["MessageArgs"], parse(R"(["Task ID: 3 is running."])"));
    EXPECT_EQ(entry["MessageId"], "Kelo.RequestFailed");
    const RfResponse effective = RedfishGlobals::makeResponseWithoutTaskId(
        parse(R"({"status": 200, "message": {"TaskId": null}})"), "EffectiveUpdate successfully.");
    // Here a null TaskId is an accepted outcome and stays an unquoted null, where
    // makeResponseOfTask answers 500 to a message that has none.
    EXPECT_EQ(effective.body, R"({"status": 200, "message": "EffectiveUpdate successfully.", "TaskId": null})");
}

TEST(Answers, SimpleAndPowerReplies) {
    EXPECT_EQ(RedfishGlobals::makeSimpleResponse(parse(R"({"status": 200, "message": {}})")).body,
              R"({"status": 200, "message": "OK"})");
    // A message given as a pair splits the two codes: the HTTP status stays 400, and the body
    // carries the inner 3.
    const RfResponse inner =
        RedfishGlobals::makeSimpleResponse(parse(R"({"status": 400, "message": [3, "Bad address."]})"));
    EXPECT_EQ(inner.status, 400);
    EXPECT_EQ(inner.body, R"({"status": 3, "message": "Bad address."})");
    EXPECT_EQ(RedfishGlobals::makeSimpleResponse(true).status, 500);
    // FreqLimit is part of the power answer even when the collector gives a plain text; it is then
    // false.
    EXPECT_EQ(RedfishGlobals::makePowerResponse(parse(R"({"status": 400, "message": "no"})")).body,
              R"({"status": 400, "message": "no", "FreqLimit": false})");
    EXPECT_EQ(RedfishGlobals::makePowerResponse(
                  parse(R"({"status": 200, "message": {"_message": "limited", "FreqLimit": true}})"))
                  .body,
              R"({"status": 200, "message": "limited", "FreqLimit": true})");
    // A status passed as text is sent as the number 404 but stays a quoted string in the body.
    const RfResponse text404 = RedfishGlobals::makeResponse("x", "404");
    EXPECT_EQ(text404.status, 404);
    EXPECT_EQ(text404.body, R"({"status": "404", "message": "x"})");
}

TEST(Answers, SchemaHeaders) {
    const RfResponse response =
        RedfishGlobals::makeResponseWithSchemaHeader(parse(R"({"a": 1})"), "Sms", "1", "RfKELO", "abc");
    EXPECT_EQ(response.header("Link"), "</redfish/v1/Sms/1/SchemaStore/RfKELO>;rel=describedby");
    EXPECT_EQ(response.header("ETag"), "abc");
    // Without the last argument the ETag header is absent, not empty.
    EXPECT_FALSE(RedfishGlobals::makeResponseWithSchemaHeader(parse("{}"), "S", "1", "RfMonitor").header("ETag"));
}

TEST(Actions, MissingParameters) {
    const std::vector<std::string> required = {"ImageType", "ActiveMethod"};
    // Both missing names are reported in one answer, in the order of the required list, so a
    // client can mend its request in one go.
    auto [code, answer] = RedfishGlobals::checkPostActionParam("{}", "UpdateService.EffectiveUpdate", required);
    EXPECT_EQ(code, 400);
    const Value& entries = answer["error"]["@Message.ExtendedInfo"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["MessageArgs"], parse(R"(["UpdateService.EffectiveUpdate", "ImageType"])"));
    EXPECT_EQ(entries[1]["Severity"], "Critical");
    EXPECT_EQ(entries[0]["Message"],
              "The action UpdateService.EffectiveUpdate requires the parameter ImageType to be present in the request body.");
    EXPECT_EQ(answer["error"]["Message"], "a general error has occurred. see ExtendedInfo for more information.");
    // An empty body counts as an empty object and yields the same two entries; broken JSON gets a
    // single plain message instead.
    EXPECT_EQ(RedfishGlobals::checkPostActionParam("", "A", required).second["error"]["@Message.ExtendedInfo"].size(), 2u);
    EXPECT_EQ(RedfishGlobals::checkPostActionParam("{no", "A", required).second,
              parse(R"({"status": 400, "message": "Request data is not json."})"));
    // Presence is what counts: ImageType is null and still passes. On success the code is 0 and
    // the second element is the parsed body.
    auto [ok, parsed] = RedfishGlobals::checkPostActionParam(R"({"ImageType": null, "ActiveMethod": 1})", "A", required);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(parsed["ActiveMethod"], 1);
}

TEST(IdCheck, LegalIds) {
    for (const char* good : {"Disk_0:1.2-a", "0000:3b:00.0_0000:3c:00.1", "Kelo"}) {
        EXPECT_FALSE(RedfishGlobals::checkPara("id", std::string(good)).error) << good;
    }
    // The newline at the end, the percent sign and the letter outside ASCII are refused along with
    // blanks, slashes and the empty text.
    for (const char* bad : {"a b", "a/b", "", "a\n", "ä", "a%20"}) {
        const auto checked = RedfishGlobals::checkPara("id", std::string(bad));
        // An assertion that ends the test, because the next line dereferences the error.
        ASSERT_TRUE(checked.error) << bad;
        EXPECT_EQ(checked.error->body, R"({"status": 400, "message": "Parameter is invalid"})");
    }
}

TEST(Logging, SecretsAreRedacted) {
    // Redaction goes by key and reaches into nested objects and lists. The value's type does not
    // matter: the numeric token 1 also becomes the string of stars.
    const Value redacted = RedfishGlobals::redactSecrets(
        parse(R"({"status": 200, "message": {"Password": "p", "X-Auth-Token": "t", "list": [{"token": 1}], "a": 2}})"));
    EXPECT_EQ(redacted["message"], parse(R"({"Password": "******", "X-Auth-Token": "******",
                                             "list": [{"token": "******"}], "a": 2})"));
}

}  // namespace
}  // namespace kelo
