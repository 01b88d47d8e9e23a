// The model registry against test collectors registered from a fixture
// ClassMap.ini and Monitor.ini in a temporary install root.
#include "lib/common/adapter/tests/RegistryTestFixture.h"
#include "lib/common/adapter/LibRESTfulAdapter.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/LogCapture.h"

#include <cstdio>

namespace kelo {
namespace {

using test::okReply;

// Goes through three states of the class map: readable, in plain or hex form, then missing, then
// malformed. Only the malformed one makes loading throw.
TEST_F(LibAdapterTest, RegistryLoadsPlainOrHexAndAMissingFileServesNoModel) {
    EXPECT_EQ(LibAdapter::getKELOClassPath(), kClassMap);
    EXPECT_EQ(BaseLibAdapter::getTarnSmsInfo(), Value::array({"Sms", "1"}));
    EXPECT_EQ(BaseLibAdapter::getKeloToken(), "");

    test::loadRegistry(root, kClassMap, kTimers, true);
    // 7b is the hex code of an opening brace, with which the JSON text of the map begins.
    EXPECT_NE(root.read("config/ClassMap.ini").find("7b"), std::string::npos);  // stored hex-encoded
    EXPECT_EQ(LibAdapter::getKELOClassPath(), kClassMap);
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Echo")["status"], 200);

    // The loaded map lives in static state. Without the reset, the models read earlier could still
    // be served after the file is gone.
    LibAdapter::resetForTest();
    std::remove(root.file("config/ClassMap.ini").c_str());
    EXPECT_TRUE(LibAdapter::initResources());
    EXPECT_TRUE(LibAdapter::getKELOClassPath().is_null());
    // The two entry points report the same missing model with different codes: 404 when the
    // request type is given, 500 for the direct getter.
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Echo", "GET", nullptr),
              (Value{{"status", 404}, {"message", "Model name:Echo is not found."}}));
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Echo"),
              (Value{{"status", 500}, {"message", "Model name:Echo is not found."}}));

    root.write("config/ClassMap.ini", "{not json");
    EXPECT_ANY_THROW(LibAdapter::initResources());
}

TEST_F(LibAdapterTest, ResourceLocksComeFromTheNonLocalTimers) {
    // The capture has to exist before initResourceLock() runs, as the list is logged during that
    // call.
    test::LogCapture logs;
    LibAdapter::initResourceLock(kTimers);
    EXPECT_TRUE(logs.contains("Resources lock list: ['CharDevice', 'Detail', 'DriveDetail', 'Drives', 'Storage', 'Summary'].",
                              log::Level::Debug));
    // Echo is read only by a local timer: never cached, a fresh instance per GET.
    LibAdapter::setResource(Value{{"x", 1}}, "Echo", "All");
    EXPECT_EQ(LibAdapter::getExistResource("Echo", "All"), nullptr);
    LibAdapter::libRESTfulGetInterface("Echo");
    LibAdapter::libRESTfulGetInterface("Echo");
    // Two GETs cause two collector reads, which shows that the value stored above was dropped and
    // that the first GET left nothing behind for the second.
    EXPECT_EQ(world().callsOf("Echo.getAllInfo"), 2u);
    EXPECT_EQ(LibAdapter::getClassObjectByItems("Echo"), nullptr);
}

TEST_F(LibAdapterTest, GetAnswersFromTheCacheOnceATimerStoredIt) {
    // The list and the single resource are separate cache entries, so the timer has to run once
    // with needList true and once with the item before both GETs below can be served.
    ASSERT_EQ(LibAdapter::libTimerInterface("Drives", "All", true), okReply(Value::array({"a", "b"})));
    ASSERT_EQ(LibAdapter::libTimerInterface("Drives", "All", false, nullptr, nullptr, {"a"})["status"], 200);
    // The count is taken after both refreshes. If it is unchanged after the GETs, neither of them
    // reached the collector.
    const size_t before = world().callsOf("Drives.getAllInfo");

    EXPECT_EQ(LibAdapter::libRESTfulInterface("Drives", "GET", nullptr, true), okReply(Value::array({"a", "b"})));
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Drives", "GET", nullptr, false, {"a"}),
              okReply(Value{{"Id", "a"}, {"Health", "OK"}, {"Slot", 1}}));
    EXPECT_EQ(world().callsOf("Drives.getAllInfo"), before);

    // Not cached yet: the getter is called and answers with its items.
    world().members = Value::array({"z"});
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("DriveDetail", true), okReply(Value::array({"z"})));

    // A needList that is no boolean is logged and reads the single resource.
    test::LogCapture logs;
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Drives", "yes", {"a"}),
              okReply(Value{{"Id", "a"}, {"Health", "OK"}, {"Slot", 1}}));
    EXPECT_TRUE(logs.containsAny("Drives needList value is error: yes."));
}

// Items are treated in two ways: the collector gets those before the first null, while the cache
// key keeps all four positions and writes None for an absent one.
TEST_F(LibAdapterTest, ItemsArePassedUpToTheFirstAbsentOneButTheKeyHoldsAllFour) {
    // With "1", null, "3" the collector is called with "1" alone; the "3" behind the gap never
    // reaches it.
    const Value reply = LibAdapter::libRESTfulGetInterface("Echo", false, {"1", nullptr, "3"});
    EXPECT_EQ(reply["message"]["Args"], Value::array({"1"}));
    EXPECT_EQ(reply["message"]["Keys"], "0300");
    EXPECT_EQ(reply["message"]["Cycles"], 0);
    EXPECT_FALSE(reply["message"].contains("_local_secret"));
    EXPECT_EQ(LibAdapter::getKeyName("Drives", {"1", nullptr, "3"}), "Drives_1_None_3_None");
    EXPECT_EQ(LibAdapter::getKeyName("Drives"), "Drives_None_None_None_None");
    // CharDevice is the exception: its key ignores the items that are passed.
    EXPECT_EQ(LibAdapter::getKeyName("CharDevice", {"x", 2}), "CharDevice_None_None_None_None");

    // The collector sees only "a" here, yet the entry is stored as Drives_a_None_3_None. A lookup
    // with just "a" asks for Drives_a_None_None_None and finds nothing.
    LibAdapter::libTimerInterface("Drives", "All", false, nullptr, nullptr, {"a", nullptr, "3"});
    EXPECT_NE(LibAdapter::getExistResource("Drives", "All", {"a", nullptr, "3"}), nullptr);
    EXPECT_EQ(LibAdapter::getExistResource("Drives", "All", {"a"}), nullptr);
    // A timer's cycle count reaches the collector.
    EXPECT_EQ(LibAdapter::getResourceInfo("Echo", "All", false, false, {}, 7)["message"]["Cycles"], 7);
}

TEST_F(LibAdapterTest, CharDeviceSharesOneResourceKeyWhateverItsItems) {
    // Stored with item "x", the value lands under CharDevice_None_None_None_None. Lookups with
    // "y", "z" or no item build the same key, so a later store for any item would replace it.
    LibAdapter::setResource(Value{{"Id", "dev"}}, "CharDevice", "All", false, nullptr, nullptr, {"x"});
    EXPECT_EQ(*LibAdapter::getExistResource("CharDevice", "All", {"y", "z"}), (Value{{"Id", "dev"}}));
    EXPECT_EQ(*LibAdapter::getExistResource("CharDevice", "All"), (Value{{"Id", "dev"}}));
}

// A function key such as Dynamic never gets an entry of its own. Its result is merged into the
// "All" entry, so readers have to look there.
TEST_F(LibAdapterTest, FirstRefreshReadsAllThenFunctionKeysMergeIntoIt) {
    // The first refresh of a function key reads the whole resource.
    ASSERT_EQ(LibAdapter::libTimerInterface("Drives", "Dynamic", false, nullptr, nullptr, {"a"})["status"], 200);
    EXPECT_EQ(world().callsOf("Drives.getDynamicInfo"), 0u);
    EXPECT_EQ(*LibAdapter::getExistResource("Drives", "All", {"a"}), (Value{{"Id", "a"}, {"Health", "OK"}, {"Slot", 1}}));
    EXPECT_EQ(LibAdapter::getExistResource("Drives", "Dynamic", {"a"}), nullptr);

    // Drops what the first refresh pushed, so that the summary below holds only the events of the
    // second one.
    report->clear();
    {
        // The fixture guards its records with this mutex; changes made from a test take it as
        // well.
        std::lock_guard lock(world().mutex);
        world().records["a"]["Health"] = "Critical";
        // A full read would bring this 9 into the cache. The Slot of 1 expected below therefore
        // proves that only the Dynamic getter ran.
        world().records["a"]["Slot"] = 9;  // not read by the Dynamic getter
    }
    ASSERT_EQ(LibAdapter::libTimerInterface("Drives", "Dynamic", false, nullptr, nullptr, {"a"})["status"], 200);
    EXPECT_EQ(world().callsOf("Drives.getDynamicInfo"), 1u);
    // The kept instance still holds the members of the full read; only Health changed.
    EXPECT_EQ(*LibAdapter::getExistResource("Drives", "All", {"a"}),
              (Value{{"Id", "a"}, {"Health", "Critical"}, {"Slot", 1}}));
    // One changed member, Health, gives a single event that names the model and the item.
    EXPECT_EQ(report->summary(), (std::vector<Value>{Value::array({"ResourceUpdated", "Drives", "a"})}));

    // Storing "All" itself compares against the old "All" only.
    report->clear();
    // The value equals the one already cached, so there is no difference to report and no event is
    // pushed.
    LibAdapter::setResource(Value{{"Id", "a"}, {"Health", "Critical"}, {"Slot", 1}}, "Drives", "All", true, nullptr,
                            nullptr, {"a"});
    EXPECT_TRUE(report->pushes().empty());
}

// A handler returns a [code, message] pair. On success the text is dropped and the reply carries
// what the collector holds; on failure the text becomes the message of the reply.
TEST_F(LibAdapterTest, RequestHandlerResultsBecomeReplies) {
    const Value posted{{"Name", "x"}};
    struct Case {
        Value result;
        Value expected;
    };
    // 0 and 200 both count as success, 404 and 440 keep their code, and 409 is turned into 400. A
    // handler that returns 409 therefore cannot make its caller see that code.
    const std::vector<Case> cases{
        {Value::array({0, "done"}), okReply(Value{{"Posted", posted}})},
        {Value::array({200, "done"}), okReply(Value{{"Posted", posted}})},
        {Value::array({404, "No such drive."}), Value{{"status", 404}, {"message", "No such drive."}}},
        {Value::array({409, "Busy."}), Value{{"status", 400}, {"message", "Busy."}}},
        {Value::array({440, "Env."}), Value{{"status", 440}, {"message", "Env."}}},
    };
    for (const auto& c : cases) {
        world().postResult = c.result;
        EXPECT_EQ(LibAdapter::libRESTfulInterface("Drives", "POST", posted), c.expected) << c.result;
    }
    world().postResult = Value::array({0, "done"});
    // Request data may also come as JSON text, which is parsed before the handler sees it.
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Drives", "POST", "{\"Name\": \"x\"}")["status"], 200);
    // This text is valid JSON, but the data has to be an object, so a list is refused with the
    // same message.
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Drives", "PATCH", "[1, 2]"),
              (Value{{"status", 400}, {"message", "Request data is not json."}}));
    // A repeated name is refused instead of letting one of the two values win silently.
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Drives", "POST", "{\"a\": 1, \"a\": 2}"),
              (Value{{"status", 400}, {"message", "Duplicate attributes: a."}}));
    // DELETE is an accepted type. The 404 comes one step later, when the Drives class turns out to
    // declare no deleteRequest.
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Drives", "DELETE", nullptr),
              (Value{{"status", 404}, {"message", "Function name:deleteRequest is not found."}}));

    // The handler gets the request data first, then the items.
    LibAdapter::libRESTfulInterface("Drives", "POST", posted, false, {"a", "b"});
    EXPECT_EQ(world().calls.back(), Value::array({"Drives.postRequest", posted, "a", "b"}));
}

// The same request goes to both entry points. libRESTfulInterface turns it down by its type before
// any collector code runs, while libRequestInterface looks up startRequest and calls it.
TEST_F(LibAdapterTest, StartIsARequestHandlerButNoRestType) {
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Drives", "START", nullptr),
              (Value{{"status", 400}, {"message", "Request type:START is not support."}}));
    // Guards against a refusal that is only sent after the handler has already done its work.
    EXPECT_EQ(world().callsOf("Drives.startRequest"), 0u);
    test::LogCapture logs;
    EXPECT_EQ(LibAdapter::libRequestInterface("Drives", "START", nullptr)["status"], 200);
    EXPECT_EQ(world().callsOf("Drives.startRequest"), 1u);
    EXPECT_TRUE(logs.containsAny("Drives call startRequest function start."));
    EXPECT_TRUE(logs.containsAny("Drives call startRequest function end."));
    for (const auto& r : logs.records()) EXPECT_FALSE(r.limited) << r.message;
}

// Each stage of a request has its own error: request type, model name, class, then function. The
// exact texts are compared, so changing a message means changing it here too.
TEST_F(LibAdapterTest, RequestAndModelErrors) {
    const auto replyOf = [](int status, const std::string& message) {
        return Value{{"status", status}, {"message", message}};
    };
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Drives", nullptr, nullptr), replyOf(400, "Request type can not be none."));
    // An absent model name is printed as None in the message.
    EXPECT_EQ(LibAdapter::libRESTfulInterface(nullptr, "GET", nullptr), replyOf(404, "Model name:None is not found."));
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Nope", "GET", nullptr), replyOf(404, "Model name:Nope is not found."));
    EXPECT_EQ(LibAdapter::libRESTfulInterface("BeforeTimer", "GET", nullptr),
              replyOf(404, "Model name:BeforeTimer is not found."));
    EXPECT_EQ(LibAdapter::libRESTfulInterface("Drives", "PUT", nullptr), replyOf(400, "Request type:PUT is not support."));
    // An empty type and a type without a request handler give different messages, although both
    // end in 400.
    EXPECT_EQ(LibAdapter::libRequestInterface("Drives", "", nullptr), replyOf(400, "Unsupported request type."));
    EXPECT_EQ(LibAdapter::libRequestInterface("Nope", "POST", nullptr), replyOf(404, "Model name:Nope is not found."));
    // The opposite of START: GET is a REST type but has no request handler, so this entry point
    // refuses it.
    EXPECT_EQ(LibAdapter::libRequestInterface("Drives", "GET", nullptr), replyOf(400, "Request type:GET is not support."));

    // A module without the class; later uses name the whole class path.
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Missing"), replyOf(404, "Class name:Missing is not found."));
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Missing"),
              replyOf(404, "Class name:fixture.host.Missing is not found."));
    // A module that does not exist.
    {
        test::LogCapture logs;
        // A missing module shows up first as a missing function, and only the log tells the cause.
        // The next call reports the class path instead.
        EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Ghost"), replyOf(404, "Function name:getAllInfo is not found."));
        EXPECT_TRUE(logs.containsAny("Failed to get function: "));
    }
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Ghost"), replyOf(404, "Class name:nowhere.mod.Thing is not found."));
    // Echo is a working model; it simply declares no getter for the Dynamic key.
    EXPECT_EQ(LibAdapter::getResourceInfo("Echo", "Dynamic"), replyOf(404, "Function name:getDynamicInfo is not found."));

    // A collector's failure pair and a 404 that is not logged.
    test::LogCapture logs;
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Drives", false, {"nope"}),
              replyOf(404, "The resource does not exist."));
    EXPECT_FALSE(logs.containsAny("get information failed"));
}

// An operation called by name returns its bare result, without the status and message object that
// getters give.
TEST_F(LibAdapterTest, NamedOperationsGiveTheirOwnResult) {
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Echo", false, {}, "isVethMode"), true);
    // Failures here are [code, message] arrays, so a caller has to tell them from a result by
    // their shape.
    EXPECT_EQ(LibAdapter::callClassFunc("Echo", "nothing"), Value::array({404, "Function name:nothing is not found."}));
    EXPECT_EQ(LibAdapter::callClassFunc("Nope", "isVethMode"), Value::array({500, "Model name:Nope is not found."}));
    test::LogCapture logs;
    // A failure inside an operation does not reach the caller as an exception: its text comes back
    // with code 500, and the log names the model.
    EXPECT_EQ(LibAdapter::callClassFunc("Echo", "boom"), Value::array({500, "boom"}));
    EXPECT_TRUE(logs.containsAny("Echo execute failed."));
    // Only what a class declares is callable: not its getters by another name.
    EXPECT_EQ(LibAdapter::callClassFunc("Echo", "getJsonInfo")[0], 404);
}

TEST_F(LibAdapterTest, TimerRefreshesShareTheKeptInstanceRequestsUseFreshOnes) {
    // Counts the instances made of the class installed below, so that reuse can be told from a new
    // instance.
    auto made = std::make_shared<std::atomic<int>>(0);
    test::installClass("fixture.storage.DriveDetail",
                       {{"getAllInfo", [](Collector& self, const CallArgs&) -> Value {
                             self.setAttribute("Runs", self.attribute("Runs").is_null() ? 1 : self.attribute("Runs").get<int>() + 1);
                             // Runs starts at 1 on a new instance and grows by one for each read
                             // on the same one. The getter returns null, so the reply is taken
                             // from the attributes.
                             return nullptr;
                         }}},
                       made);
    // Starting again from an empty registry keeps instances and cache entries of the fixture's own
    // loading out of the counts below.
    LibAdapter::resetForTest();
    test::loadRegistry(root, kClassMap, kTimers);
    LibAdapter::libTimerInterface("DriveDetail", "All", false, nullptr, nullptr, {"a"});
    const Value second = LibAdapter::libTimerInterface("DriveDetail", "All", false, nullptr, nullptr, {"a"});
    // The second refresh sees the count left by the first: Runs is 2 while only one instance was
    // made.
    EXPECT_EQ(second["message"]["Runs"], 2);
    EXPECT_EQ(made->load(), 1);
    ASSERT_NE(LibAdapter::getClassObjectByItems("DriveDetail", {"a"}), nullptr);
    EXPECT_EQ(LibAdapter::getClassObjectByItems("DriveDetail", {"a"})->attribute("Runs"), 2);

    // The fourth argument asks for a fresh instance. Runs is back at 1, the number of instances
    // goes up to 2, and nothing is kept for "b".
    EXPECT_EQ(LibAdapter::getResourceInfo("DriveDetail", "All", false, true, {"b"})["message"]["Runs"], 1);
    EXPECT_EQ(made->load(), 2);
    EXPECT_EQ(LibAdapter::getClassObjectByItems("DriveDetail", {"b"}), nullptr);

    LibAdapter::deleteClassObjectByItems("DriveDetail", {"a"});
    EXPECT_EQ(LibAdapter::getClassObjectByItems("DriveDetail", {"a"}), nullptr);
}

// The parameter has the form "model,slot". The list refresh fills the items slot; a name without a
// slot, a model that is not cached and null all give a null pointer.
TEST_F(LibAdapterTest, ParamsNameACachedSlotOfAModelsListKey) {
    LibAdapter::libTimerInterface("Drives", "All", true);
    ASSERT_NE(LibAdapter::getKELOResourcesValue("Drives,items"), nullptr);
    EXPECT_EQ(*LibAdapter::getKELOResourcesValue("Drives,items"), Value::array({"a", "b"}));
    EXPECT_EQ(LibAdapter::getKELOResourcesValue("Drives"), nullptr);
    EXPECT_EQ(LibAdapter::getKELOResourcesValue("Echo,items"), nullptr);
    EXPECT_EQ(LibAdapter::getKELOResourcesValue(nullptr), nullptr);
}

TEST_F(LibAdapterTest, TheDispatcherReachesTheRegistry) {
    const std::string token(64, 'a');
    BaseLibAdapter::setKELOToken(token);
    const KeloSocket::Peer peer = KeloSocket::Peer::inProcess();
    // Requests are turned into text first, so the dispatcher parses them as it would parse one
    // from the channel.
    const auto call = [&](const Value& request) { return LibAdapter::libSocketCallFunction(toJsonText(request), peer); };
    Value request{{"method", "libRESTfulGetInterface"}, {"modelName", "Echo"}, {"item1", "7"}, {"requestToken", token}};
    EXPECT_EQ(call(request)["message"]["Args"], Value::array({"7"}));
    // Adding func to the same record changes the reply from the getter's object to the bare result
    // of the named operation.
    request["func"] = "isVethMode";
    EXPECT_EQ(call(request), true);
    // The token is right, so the refusal comes from the request type: START cannot be reached
    // through this method of the channel either.
    EXPECT_EQ(call(Value{{"method", "libRESTfulInterface"},
                         {"modelName", "Drives"},
                         {"requestType", "START"},
                         {"requestToken", token}}),
              (Value{{"status", 400}, {"message", "Request type:START is not support."}}));
    // Here the operation is the method itself and no func is given; the dispatcher still passes it
    // to the model that is named.
    EXPECT_EQ(call(Value{{"method", "isVethMode"}, {"modelName", "Echo"}, {"requestToken", token}}), true);
}

TEST_F(LibAdapterTest, OverTheChannelARequestIsAnsweredFromTheCache) {
    using namespace std::chrono_literals;
    const std::string token(64, 'c');
    BaseLibAdapter::setKELOToken(token);
    // The cache is filled before any client connects. The number of reads is taken after this, so
    // only reads caused by the channel would change it.
    LibAdapter::libTimerInterface("Drives", "All", true);
    KeloSocket::Server::Options options;
    options.startWait = 60s;
    KeloSocket::Server server(options);
    ASSERT_EQ(server.initServer(0, LibAdapter::libSocketCallFunction).code, 0);
    KeloSocket::Client client;
    ASSERT_EQ(client.initClient(server.boundPort(), true).code, 0);
    const LibRESTfulAdapter channel(30s, client);
    const size_t reads = world().callsOf("Drives.getAllInfo");
    EXPECT_EQ(channel.libRESTfulGetInterface("Drives", true, nullptr, nullptr, nullptr, nullptr, token),
              okReply(Value::array({"a", "b"})));
    // Only the list refresh ran beforehand, yet the record of "b" is expected without another
    // getAllInfo call.
    EXPECT_EQ(channel.libRESTfulGetInterface("Drives", false, "b", nullptr, nullptr, nullptr, token),
              okReply(Value{{"Id", "b"}, {"Health", "OK"}, {"Slot", 2}}));
    EXPECT_EQ(world().callsOf("Drives.getAllInfo"), reads);
    // Unlike the GETs above, a POST has to reach the collector, and its request data must come
    // through the channel unchanged.
    EXPECT_EQ(channel.libRESTfulInterface("Drives", "POST", Value{{"Name", "n"}}, false, nullptr, nullptr, nullptr,
                                          nullptr, token),
              okReply(Value{{"Posted", {{"Name", "n"}}}}));
    server.stopServer();
}

}  // namespace
}  // namespace kelo
