// The update service routes: inventories, progress and the three upgrade
// actions with their SFTP-dependent parameters.
#include "bin/RedfishServer/UpdateURIs.h"
#include "bin/RedfishServer/tests/ChannelRouteWorld.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using test::FixtureModel;
using test::json;
using test::ChannelRouteWorld;

// Posts upgrade requests and reads inventories through a ChannelRouteWorld whose fixtures stand
// for the collectors. The route first works out which parameters a body must have, a list that
// grows when the protocol is SFTP, and answers 400 with the missing names; a complete body goes on
// to the collector service. upgradeBody() and upgradeModels() supply the usual input, and
// missingNames() reads the refusals. The last test calls the SFTP check directly, without a world.
const std::string SIMPLE = "UpdateService/Actions/UpdateService.SimpleUpdate";
const std::string ASYNC = "UpdateService/Actions/UpdateService.AsynchronousUpdate";
const std::string EFFECTIVE = "UpdateService/Actions/UpdateService.EffectiveUpdate";

// Holds the six parameters needed without SFTP. The protocol is a Value so that a test can pass
// either a string or an array.
Value upgradeBody(const Value& protocol) {
    return Value{{"ImageURI", "/tmp/a.zip"}, {"SignalURI", "/tmp/a.zip.asc"}, {"ImageType", "Kelo"},
                 {"TransferProtocol", protocol}, {"ActiveMethod", "Immediately"}, {"Parameter", ""}};
}

// Collects the missing parameter names in the order the answer lists them. Use it only on
// missing-parameter answers: it takes the second message argument unchecked, and the refusal for
// too many tasks has just one.
std::vector<Value> missingNames(const httplib::Result& answer) {
    const Value body = json(answer);
    std::vector<Value> names;
    for (const Value& entry : body["error"]["@Message.ExtendedInfo"]) names.push_back(entry["MessageArgs"][1]);
    return names;
}

// Each upgrade fixture replies in a different form: a result alone, an attribute alone, or both
// together.
std::map<std::string, FixtureModel> upgradeModels() {
    FixtureModel upgrade, async, effect;
    upgrade.post = FixtureModel::answer(Value::array({200, "Start upgrade successfully."}));
    async.post = [](Collector& self, const Value&, const CallArgs&) -> Value {
        // A number here, but the client receives the string "7".
        self.setAttribute("TaskId", 7);
        return nullptr;
    };
    effect.post = [](Collector& self, const Value&, const CallArgs&) -> Value {
        // Sets the attribute to null on purpose: the answer must show TaskId as null and not leave
        // it out.
        self.setAttribute("TaskId", nullptr);
        return Value::array({200, "OK!"});
    };
    // Has the same id as the asynchronous fixture hands out, so the task can be looked up
    // afterwards.
    FixtureModel task = FixtureModel::collection({{"7", {{"TaskState", "Running"}}}});
    return {{"Upgrade", upgrade}, {"AsyncUpgrade", async}, {"AsyncEffect", effect}, {"Task", task}};
}

TEST(UpdateURIs, SftpAddsTheCredentials) {
    ChannelRouteWorld world(upgradeModels());
    httplib::Result sftp = world.post(SIMPLE, toJsonText(upgradeBody("SFTP")));
    EXPECT_EQ(sftp->status, 400);
    EXPECT_EQ(missingNames(sftp), (std::vector<Value>{"User", "Password"}));
    // An array that contains SFTP among other protocols asks for the credentials too.
    httplib::Result listed = world.post(SIMPLE, toJsonText(upgradeBody(Value::array({"HTTPS", "SFTP"}))));
    EXPECT_EQ(missingNames(listed), (std::vector<Value>{"User", "Password"}));

    // Lower case is not taken as SFTP by the route.
    httplib::Result lower = world.post(SIMPLE, toJsonText(upgradeBody("sftp")));
    // So no credentials are demanded, and the body goes through to the collector.
    EXPECT_EQ(lower->status, 200) << lower->body;
    EXPECT_EQ(json(lower), (Value{{"status", 200}, {"message", "ok"}}));

    // A repeated key: not SFTP for the route, refused by the collector service.
    std::string twice = toJsonText(upgradeBody("SFTP"));
    // Position 1 is just after the opening brace, which makes the body repeat its TransferProtocol
    // key. It is edited as text because a JSON object cannot hold the same key twice.
    twice.insert(1, "\"TransferProtocol\": \"SFTP\", ");
    httplib::Result duplicate = world.post(SIMPLE, twice);
    EXPECT_EQ(duplicate->status, 400);
    EXPECT_EQ(json(duplicate), (Value{{"status", 400}, {"message", "Duplicate attributes: TransferProtocol."}}));

    httplib::Result async = world.post(ASYNC, toJsonText(upgradeBody("SFTP")));
    // The asynchronous action needs one parameter more than the simple one, listed after the
    // credentials.
    EXPECT_EQ(missingNames(async), (std::vector<Value>{"User", "Password", "DownloadViaTarn"}));
    Value withCredentials = upgradeBody("SFTP");
    withCredentials["User"] = "u";
    withCredentials["Password"] = "p";
    // Supplying the credentials removes just those two names from the list.
    EXPECT_EQ(missingNames(world.post(ASYNC, toJsonText(withCredentials))), std::vector<Value>{"DownloadViaTarn"});

    httplib::Result empty = world.post(SIMPLE, "");
    // An empty body counts as one without parameters: all six names are missing, and the
    // credentials are not asked for because no protocol says SFTP.
    EXPECT_EQ(missingNames(empty), (std::vector<Value>{"ImageURI", "SignalURI", "ImageType", "TransferProtocol",
                                                       "ActiveMethod", "Parameter"}));
    // Of all these posts, only the lower-case one reached a collector handler; the others were
    // refused earlier.
    EXPECT_EQ(world.service.handlerCalls().size(), 1u);
}

// Follows a task id from the upgrade answer to the task route, then shows how the two upgrade
// actions report the same refusal.
TEST(UpdateURIs, AsynchronousUpdateGivesATaskThatTheTaskRoutesShow) {
    ChannelRouteWorld world(upgradeModels());
    Value body = upgradeBody("HTTPS");
    httplib::Result started = world.post(ASYNC, toJsonText(body));
    ASSERT_EQ(started->status, 200) << started->body;
    EXPECT_EQ(json(started), (Value{{"status", 200}, {"message", "A task is created."}, {"TaskId", "7"}}));
    EXPECT_EQ(json(world.get("TaskService/Tasks/7"))["TaskState"], "Running");

    httplib::Result effective = world.post(EFFECTIVE, R"({"ImageType": "Kelo", "ActiveMethod": "Reboot"})");
    ASSERT_EQ(effective->status, 200) << effective->body;
    // The fixture's "OK!" is replaced by the route's own message.
    EXPECT_EQ(json(effective), (Value{{"status", 200}, {"message", "EffectiveUpdate successfully."}, {"TaskId", nullptr}}));
    httplib::Result noParams = world.post(EFFECTIVE, "{}");
    EXPECT_EQ(missingNames(noParams), (std::vector<Value>{"ImageType", "ActiveMethod"}));

    FixtureModel refusing;
    refusing.post = FixtureModel::answer(Value::array({400, "The number of upgrade tasks is up to 2."}));
    // Swaps the model in the running world; the body that was accepted above is now refused.
    world.service.setModel("AsyncUpgrade", refusing);
    httplib::Result full = world.post(ASYNC, toJsonText(body));
    EXPECT_EQ(full->status, 400);
    // The asynchronous action wraps the collector's text in the extended error form, as its only
    // argument. The simple action below returns the same refusal as a plain status and message.
    EXPECT_EQ(json(full)["error"]["@Message.ExtendedInfo"][0]["MessageArgs"],
              Value::array({"The number of upgrade tasks is up to 2."}));
    world.service.setModel("Upgrade", refusing);
    httplib::Result simple = world.post(SIMPLE, toJsonText(body));
    EXPECT_EQ(simple->status, 400);
    EXPECT_EQ(json(simple), (Value{{"status", 400}, {"message", "The number of upgrade tasks is up to 2."}}));
}

TEST(UpdateURIs, InventoriesAndProgress) {
    ChannelRouteWorld world({{"FirmwareInventory", FixtureModel::collection({{"Nic_0000:3b:00.0_0", {{"Name", "NIC"}}}})},
                          {"SoftwareInventory", FixtureModel::collection({{"Kelo", {{"Version", "1.2"}}}})},
                          {"StatusInquiry", FixtureModel::single({{"Status", "Idle"},
                                                                  {"Progress", 0},
                                                                  {"Log", {{"Name", "nic"}, {"Id", "7"}}}})}});
    // Colons and dots are allowed in an inventory id and appear unescaped in the link.
    EXPECT_EQ(json(world.get("UpdateService/FirmwareInventory"))["Members"][0]["@odata.id"],
              "/redfish/v1/Sms/1/UpdateService/FirmwareInventory/Nic_0000:3b:00.0_0");
    const Value firmware = json(world.get("UpdateService/FirmwareInventory/Nic_0000:3b:00.0_0"));
    EXPECT_EQ(firmware["Id"], "Nic_0000:3b:00.0_0");
    EXPECT_EQ(firmware["@odata.id"], "/redfish/v1/Sms/1/UpdateService/FirmwareInventory/Nic_0000:3b:00.0_0");
    EXPECT_EQ(firmware["Name"], "NIC");
    const Value software = json(world.get("UpdateService/SoftwareInventory/Kelo"));
    EXPECT_EQ(software["Id"], "Kelo");
    EXPECT_EQ(software["Version"], "1.2");
    // A space is refused here, and so is the trailing tab below, although the same characters are
    // accepted in a task id.
    EXPECT_EQ(world.get("UpdateService/SoftwareInventory/Ke%20lo")->status, 400);
    EXPECT_EQ(world.get("UpdateService/FirmwareInventory/x%09")->status, 400);
    const Value progress = json(world.get("UpdateService/Progress"));
    EXPECT_EQ(progress["Status"], "Idle");
    EXPECT_EQ(progress["Progress"], 0);
    // Members inside the install log stay there.
    EXPECT_EQ(progress["Name"], "Upgrade Progress");
    // The fixture has no Id or Name at the top level, only inside Log, so a route that searched
    // nested objects would show "7" here.
    EXPECT_EQ(progress["Id"], "Progress");
    EXPECT_EQ(progress["Log"], (Value{{"Name", "nic"}, {"Id", "7"}}));
}

// A string and an array are matched differently: a string need only contain SFTP, while an array
// needs an element equal to it.
TEST(UpdateURIs, SftpTest) {
    EXPECT_TRUE(UpdateURIs::isSftpProtocol(R"({"TransferProtocol": "SFTP"})"));
    EXPECT_TRUE(UpdateURIs::isSftpProtocol(R"({"TransferProtocol": "xSFTPx"})"));
    EXPECT_TRUE(UpdateURIs::isSftpProtocol(R"({"TransferProtocol": ["SFTP"]})"));
    // "xSFTP" would pass as a plain string but not as an array element, and the lower-case entry
    // does not match either.
    EXPECT_FALSE(UpdateURIs::isSftpProtocol(R"({"TransferProtocol": ["sftp", "xSFTP"]})"));
    EXPECT_FALSE(UpdateURIs::isSftpProtocol(R"({"TransferProtocol": 1})"));
    EXPECT_FALSE(UpdateURIs::isSftpProtocol(R"({})"));
    // The text must be an object with the key; a bare array is not searched, even though it holds
    // SFTP.
    EXPECT_FALSE(UpdateURIs::isSftpProtocol(R"(["SFTP"])"));
    EXPECT_FALSE(UpdateURIs::isSftpProtocol(""));
}

}  // namespace
}  // namespace kelo
