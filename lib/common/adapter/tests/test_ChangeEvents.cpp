// Change events of the resource cache: the comparison, the events of list
// and record changes, the cache kept consistent with them, and the retry
// queue, pushed through a recording stand-in for the BMC link.
#include "lib/common/adapter/tests/RegistryTestFixture.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ScaledClock.h"

namespace kelo {
namespace {

using Change = LibAdapter::Change;

// One comparison and its expected result. State 1 means changed, 0 unchanged and -1 not
// comparable. oldIsAll says that the old value is a full record into which a partial new one is
// merged.
struct CompareCase {
    const char* name;
    Value oldValue;
    Value newValue;
    bool oldIsAll;
    int state;
    Value payload;  // null: not checked
};

TEST(CheckResources, ComparesMemberByMember) {
    const Value none;
    // For a partial record the payload holds just the changed members, for a full one the whole
    // merged record: {a:1, b:2} with {b:3} gives {a:1, b:3}. A null in the new value is a change
    // to a partial record but leaves a full one alone. For two id lists the payload is the removed
    // ids, then the added ones: [a, b] to [b, c] gives [[a], [c]]. Number types count, so 1 and
    // 1.0 differ, yet the text "1" equals the number 1.
    const std::vector<CompareCase> cases{
        {"false_to_null", {{"a", false}}, {{"a", nullptr}}, false, 1, {{"a", nullptr}}},
        {"null_to_null", {{"a", nullptr}, {"b", 1}}, {{"a", nullptr}, {"b", 2}}, false, 1, {{"b", 2}}},
        {"null_against_full", {{"a", 1}}, {{"a", nullptr}}, true, 0, {{"a", 1}}},
        {"value_to_null", {{"a", 1}}, {{"a", nullptr}}, false, 1, {{"a", nullptr}}},
        {"int_against_float", {{"a", 1}}, {{"a", 1.0}}, false, 1, {{"a", 1.0}}},
        {"false_against_zero", {{"a", false}}, {{"a", 0}}, false, 1, {{"a", 0}}},
        {"text_against_number_text", {{"a", "1"}}, {{"a", 1}}, false, 0, none},
        {"member_missing_from_new", {{"a", 1}, {"b", 2}}, {{"a", 1}}, false, 0, none},
        {"new_member", {{"a", 1}}, {{"a", 1}, {"b", "x"}}, false, 1, {{"b", "x"}}},
        {"nested_record", {{"r", {{"x", 1}, {"y", 2}}}}, {{"r", {{"x", 1}, {"y", 3}}}}, false, 1,
         {{"r", {{"x", 1}, {"y", 3}}}}},
        {"full_record_merge", {{"a", 1}, {"b", 2}}, {{"b", 3}}, true, 1, {{"a", 1}, {"b", 3}}},
        {"plain_lists_other_order", {{"l", {3, 1, 2}}}, {{"l", {2, 3, 1}}}, false, 0, none},
        {"record_lists_other_order", {{"l", {{{"n", 1}}, {{"n", 2}}}}}, {{"l", {{{"n", 2}}, {{"n", 1}}}}}, false, 1,
         none},
        {"list_length", {{"l", {1}}}, {{"l", {1, 1}}}, false, 1, {{"l", {1, 1}}}},
        {"ids_changed", Value::array({"a", "b"}), Value::array({"b", "c"}), false, 1,
         Value::array({Value::array({"a"}), Value::array({"c"})})},
        {"ids_reordered", Value::array({"a", "b"}), Value::array({"b", "a"}), false, 0, none},
        {"first_list", nullptr, Value::array({"a"}), false, 1, Value::array({Value::array(), Value::array({"a"})})},
        {"first_record", nullptr, {{"a", 1}}, false, 1, {{"a", 1}}},
        {"no_new_value", {{"a", 1}}, nullptr, false, 0, none},
        {"neither_list_nor_record", "x", "y", false, -1, "Error resource type."},
    };
    for (const auto& c : cases) {
        // Works on copies because checkResources takes both values by reference and may sort lists
        // inside them, while the cases are const.
        Value oldValue = c.oldValue;
        Value newValue = c.newValue;
        const Change change = LibAdapter::checkResources(oldValue, newValue, c.oldIsAll);
        EXPECT_EQ(change.state, c.state) << c.name;
        if (!c.payload.is_null()) {
            EXPECT_EQ(change.payload, c.payload) << c.name;
        }
    }
}

TEST(CheckResources, ListsComparedMemberByMemberEndUpSorted) {
    // The list l has the same elements in another order and so is no change, but it is sorted in
    // both values. In n, [b, a] against [a, c] is a real change, so n alone makes up the payload.
    Value oldValue{{"l", {3, 1, 2}}, {"n", {{"m", {"b", "a"}}}}};
    Value newValue{{"l", {2, 3, 1}}, {"n", {{"m", {"a", "c"}}}}};
    const Change change = LibAdapter::checkResources(oldValue, newValue);
    EXPECT_EQ(change.state, 1);
    EXPECT_EQ(newValue["l"], (Value{1, 2, 3}));
    EXPECT_EQ(oldValue["l"], (Value{1, 2, 3}));
    EXPECT_EQ(change.payload, (Value{{"n", {{"m", {"a", "c"}}}}}));
    // Members named in the change replace the old ones whatever their type, here the number 1 by a
    // record, and x is kept. A base that is not a record gives null.
    EXPECT_EQ(LibAdapter::replaceChangeAttributes(Value{{"x", 0}, {"n", 1}}, change.payload),
              (Value{{"x", 0}, {"n", {{"m", {"a", "c"}}}}}));
    EXPECT_TRUE(LibAdapter::replaceChangeAttributes(Value::array(), change.payload).is_null());
}

// Fixture for the cache and its retry queue. The queue is examined through the count kept with
// each waiting event.
class ChangeEventsTest : public LibAdapterTest {
protected:
    // Two subscriptions since the last reset let the retry pass run.
    static void subscribeTwice() {
        const Value subscription{{"Destination", "https://bmc/events"}, {"EventTypes", {"ResourceUpdated"}}};
        BaseLibAdapter::setEventReportConf(subscription);
        BaseLibAdapter::setEventReportConf(subscription);
    }
    // Returns -1 when the event is not queued, which differs from 0, queued but not yet counted by
    // a retry pass. Keys join the model and its four items with underscores and write None for an
    // unset item, as in Drives_c_None_None_None.
    static int queuedCount(std::string_view type, const std::string& key) {
        // Kept in a local variable because the iterator t points into it and would dangle if the
        // value were a temporary.
        const Value queue = LibAdapter::getEventResourcesDict();
        const auto t = queue.find(type);
        if (t == queue.end() || !t->contains(key)) return -1;
        return (*t)[key]["count"].get<int>();
    }
    test::ScaledClock fast{1000};  // the pass's 0.5 s pauses take half a millisecond
};

TEST_F(ChangeEventsTest, CachedValuesAreStoredSortedAndMerged) {
    LibAdapter::setResource(Value{{"Temps", {3, 1, 2}}}, "Summary", "All");
    LibAdapter::setResource(Value{{"Temps", {2, 3, 1}}}, "Summary", "All");
    const auto stored = LibAdapter::getExistResource("Summary", "All");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, (Value{{"Temps", {1, 2, 3}}}));
    // The ETag depends on the order of list elements as stored, so sorting before storing keeps it
    // the same when a source merely returns a list in another order.
    EXPECT_EQ(CommonMethods::generateETag(*stored), CommonMethods::generateETag(Value{{"Temps", {1, 2, 3}}}));
    // A reader's snapshot is never changed by a later store.
    LibAdapter::setResource(Value{{"Temps", {9}}}, "Summary", "All");
    EXPECT_EQ(*stored, (Value{{"Temps", {1, 2, 3}}}));
}

TEST_F(ChangeEventsTest, ACollectionThatChangesAddsReadsAndRemovesMembers) {
    // At each push, note whether the added member is already cached.
    std::vector<Value> cachedAtPush;
    std::mutex pushMutex;
    // Runs at the moment of the push, so it sees the cache as the BMC would if it read the
    // resource right after the event.
    report->setAnswer([&](const test::FakeEventReport::Push& push) {
        std::lock_guard lock(pushMutex);
        cachedAtPush.push_back(LibAdapter::getExistResource(push.modelName, "All", push.items) != nullptr);
        return true;
    });
    // Child models, separated by a semicolon, whose records go together with a member of the
    // collection. The removal of a below therefore drops its DriveDetail record too.
    const Value cPath = "DriveDetail;Nope";
    ASSERT_EQ(LibAdapter::libTimerInterface("Drives", "All", true, nullptr, cPath)["status"], 200);
    // Nothing was cached before, so both members count as added.
    EXPECT_EQ(report->summary(), (std::vector<Value>{Value::array({"ResourceAdded", "Drives", "a"}),
                                                      Value::array({"ResourceAdded", "Drives", "b"})}));
    // Each member is read and stored before it is announced. In the other order, the BMC could
    // react to the event and find nothing.
    EXPECT_EQ(cachedAtPush, (std::vector<Value>{true, true}));
    ASSERT_NE(LibAdapter::getClassObjectByItems("Drives", {"a"}), nullptr);
    // Puts a child record in place by hand, so that the removal of a has something to drop. The
    // false argument stores it without an event.
    LibAdapter::setResource(Value{{"Detail", "a"}}, "DriveDetail", "All", false, nullptr, nullptr, {"a"});

    report->clear();
    cachedAtPush.clear();
    {
        std::lock_guard lock(world().mutex);
        // Member a disappears, b stays and c is new, so one run has to produce an addition and a
        // removal and leave b alone.
        world().members = Value::array({"b", "c"});
        world().records["c"] = Value{{"Id", "c"}, {"Health", "OK"}, {"Slot", 3}};
    }
    test::LogCapture logs;
    ASSERT_EQ(LibAdapter::libTimerInterface("Drives", "All", true, nullptr, cPath)["status"], 200);
    // The addition is pushed before the removal, and b causes no event.
    EXPECT_EQ(report->summary(), (std::vector<Value>{Value::array({"ResourceAdded", "Drives", "c"}),
                                                      Value::array({"ResourceRemoved", "Drives", "a"})}));
    // Only the first entry is checked, because it belongs to the addition. The second belongs to
    // the removal, where a cached record is not expected.
    EXPECT_EQ(cachedAtPush.front(), true);
    EXPECT_TRUE(logs.containsAny("Drives has changed, add source:c."));
    EXPECT_TRUE(logs.containsAny("Drives has changed, remove source:a."));
    // A removal has to clear the record, the child record and the member's object together.
    // Anything left behind would go on answering for a member that no longer exists.
    EXPECT_EQ(LibAdapter::getExistResource("Drives", "All", {"a"}), nullptr);
    EXPECT_EQ(LibAdapter::getExistResource("DriveDetail", "All", {"a"}), nullptr);
    EXPECT_EQ(LibAdapter::getClassObjectByItems("Drives", {"a"}), nullptr);
    EXPECT_NE(LibAdapter::getExistResource("Drives", "All", {"b"}), nullptr);
    EXPECT_EQ(*LibAdapter::getExistResource("Drives", "items"), Value::array({"b", "c"}));

    // Additions wait for the BMC's read; an accepted removal is not queued.
    EXPECT_EQ(queuedCount(LibAdapter::ResourceAdded, "Drives_c_None_None_None"), 0);
    EXPECT_EQ(queuedCount(LibAdapter::ResourceRemoved, "Drives_a_None_None_None"), -1);
    // Reading c shows that the BMC has picked up the addition, so the event leaves the queue and
    // is not sent again.
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Drives", false, {"c"})["status"], 200);
    EXPECT_EQ(queuedCount(LibAdapter::ResourceAdded, "Drives_c_None_None_None"), -1);
}

TEST_F(ChangeEventsTest, ARecordChangeIsOneUpdateEvent) {
    LibAdapter::libTimerInterface("Summary", "Dynamic");
    EXPECT_EQ(report->summary(), (std::vector<Value>{Value::array({"ResourceUpdated", "Summary", nullptr})}));
    report->clear();
    LibAdapter::libTimerInterface("Summary", "Dynamic");
    EXPECT_TRUE(report->pushes().empty()) << "the Dynamic slot's first store compares against All";
    {
        std::lock_guard lock(world().mutex);
        world().summary["Health"] = "Warning";
    }
    test::LogCapture logs;
    LibAdapter::libTimerInterface("Summary", "Dynamic");
    EXPECT_EQ(report->summary().size(), 1u);
    EXPECT_TRUE(logs.containsAny("Summary resource[None,None] has changed, update source:{'Health': 'Warning'}."));
    // The run stored the Dynamic slot, yet the change also has to show in the full record, or
    // readers of All would get the old health.
    EXPECT_EQ((*LibAdapter::getExistResource("Summary", "All"))["Health"], "Warning");
    for (const auto& r : logs.records()) {
        // Other messages may be marked as limited, but a message about a change has to be logged
        // each time, since it may be the only trace of that change.
        if (r.message.find("has changed") != std::string::npos) {
            EXPECT_FALSE(r.limited);
        }
    }
}

TEST_F(ChangeEventsTest, UnreadUpdatesAreResentThenDropped) {
    LibAdapter::setClock(fast);
    LibAdapter::setResource(Value{{"a", 1}}, "Summary", "All");
    const std::string key = "Summary_None_None_None_None";
    // Storing a changed record pushes an event and also queues it with count 0. The pushes are
    // then cleared, so the counts below cover resends alone.
    ASSERT_EQ(queuedCount(LibAdapter::ResourceUpdated, key), 0);
    report->clear();

    // Fewer than two subscriptions: a pass does nothing.
    BaseLibAdapter::setEventReportConf(Value{{"Destination", "x"}});
    LibAdapter::checkEventResourcesDict();
    EXPECT_EQ(queuedCount(LibAdapter::ResourceUpdated, key), 0);

    subscribeTwice();
    test::LogCapture logs;
    // The first pass only raises the count to 1 and sends nothing, which gives the BMC time to
    // read. Passes 2 to 4 send once each and bring the count to 4. The fifth finds more than 3
    // tries and drops the event without sending, so the pushes stay at 3.
    const std::vector<int> countsAfterPass{1, 2, 3, 4, -1};
    const std::vector<size_t> pushesAfterPass{0, 1, 2, 3, 3};
    for (size_t pass = 0; pass < countsAfterPass.size(); ++pass) {
        LibAdapter::checkEventResourcesDict();
        EXPECT_EQ(queuedCount(LibAdapter::ResourceUpdated, key), countsAfterPass[pass]) << "pass " << pass + 1;
        EXPECT_EQ(report->pushes().size(), pushesAfterPass[pass]) << "pass " << pass + 1;
    }
    EXPECT_TRUE(logs.containsAny("Resource:[ResourceUpdated," + key + "] try more than 3 times, dropped it."));

    // A cached read drops a pending update.
    LibAdapter::setResource(Value{{"a", 2}}, "Summary", "All");
    // The earlier drop does not block the key: a new change queues it again, starting from 0.
    ASSERT_EQ(queuedCount(LibAdapter::ResourceUpdated, key), 0);
    EXPECT_EQ(LibAdapter::libRESTfulGetInterface("Summary"), test::okReply(Value{{"a", 2}}));
    EXPECT_EQ(queuedCount(LibAdapter::ResourceUpdated, key), -1);
}

TEST_F(ChangeEventsTest, RefusedRemovalsAndUnreadableAdditionsWaitInTheQueue) {
    LibAdapter::setClock(fast);
    subscribeTwice();
    const std::string removedKey = "Drives_x_None_None_None";
    report->accept(false);
    LibAdapter::sendEventRequest("Drives", LibAdapter::ResourceRemoved, "x");
    // A removal has no later read that could confirm it, so the push being accepted decides.
    // Refused, it stays queued with count 0.
    EXPECT_EQ(queuedCount(LibAdapter::ResourceRemoved, removedKey), 0);

    // An addition whose member cannot be read is queued counted once and
    // waits, uncounted, while it is not cached.
    const std::string addedKey = "Drives_y_None_None_None";
    LibAdapter::sendEventRequest("Drives", LibAdapter::ResourceAdded, "y");
    EXPECT_EQ(queuedCount(LibAdapter::ResourceAdded, addedKey), 1);
    EXPECT_EQ(report->pushes().size(), 1u);  // only the removal was pushed

    report->accept(true);
    LibAdapter::checkEventResourcesDict();  // marks the removal
    LibAdapter::checkEventResourcesDict();  // sends it, accepted: dropped
    EXPECT_EQ(queuedCount(LibAdapter::ResourceRemoved, removedKey), -1);
    // Two passes have gone by and the count is still 1, because an addition that is not cached is
    // skipped and does not use up its tries.
    EXPECT_EQ(queuedCount(LibAdapter::ResourceAdded, addedKey), 1);

    // Stored without an event, so the push seen below can come only from the retry pass. Its count
    // goes from 1 to 2.
    LibAdapter::setResource(Value{{"Id", "y"}}, "Drives", "All", false, nullptr, nullptr, {"y"});
    LibAdapter::checkEventResourcesDict();
    EXPECT_EQ(queuedCount(LibAdapter::ResourceAdded, addedKey), 2);
    EXPECT_EQ(report->summary().back(), Value::array({"ResourceAdded", "Drives", "y"}));

    // A newer update of a key drops its queued removal.
    report->accept(false);
    // Pushes are refused again, so that the removal stays queued and the update has something to
    // replace. The key is the same for all event types, since the queue is divided by type first.
    LibAdapter::sendEventRequest("Drives", LibAdapter::ResourceRemoved, "y");
    LibAdapter::sendEventRequest("Drives", LibAdapter::ResourceUpdated, "y");
    EXPECT_EQ(queuedCount(LibAdapter::ResourceRemoved, addedKey), -1);
    EXPECT_EQ(queuedCount(LibAdapter::ResourceUpdated, addedKey), 0);
}

TEST_F(ChangeEventsTest, AChildModelReportsUnderItsParentPath) {
    LibAdapter::setResource(Value{{"Health", "OK"}}, "DriveDetail", "All", false, nullptr, nullptr, {"a"});
    // With a parent path given, the event names Drives and not DriveDetail, because the parent is
    // the resource that the BMC knows. The first store was made without an event, so there is just
    // one.
    LibAdapter::setResource(Value{{"Health", "Bad"}}, "DriveDetail", "All", true, "Drives", nullptr, {"a"});
    EXPECT_EQ(report->summary(), (std::vector<Value>{Value::array({"ResourceUpdated", "Drives", "a"})}));

    // A function key's change is merged into the model's own full record and
    // stored as the parent path's full record.
    report->clear();
    LibAdapter::setResource(Value{{"Health", "Worse"}}, "DriveDetail", "Dynamic", true, "Drives", nullptr, {"a"});
    EXPECT_EQ(*LibAdapter::getExistResource("DriveDetail", "All", {"a"}), (Value{{"Health", "Worse"}}));
    EXPECT_EQ(*LibAdapter::getExistResource("Drives", "All", {"a"}), (Value{{"Health", "Worse"}}));
    EXPECT_EQ(report->summary(), (std::vector<Value>{Value::array({"ResourceUpdated", "Drives", "a"})}));
}

TEST_F(ChangeEventsTest, AFunctionKeyStoreSortsTheFullRecordItComparedWith) {
    // As if the comparison had sorted the cached full record in place.
    LibAdapter::setResource(Value{{"Temps", {3, 1, 2}}, {"Name", "h"}}, "Summary", "All", false);
    LibAdapter::setResource(Value{{"Temps", {2, 1, 3}}}, "Summary", "Dynamic");
    // Temps holds the same numbers in another order, so nothing is reported. Even so, the full
    // record ends up sorted, and the Dynamic slot keeps only the member it was given.
    EXPECT_TRUE(report->pushes().empty());
    EXPECT_EQ(*LibAdapter::getExistResource("Summary", "All"), (Value{{"Temps", {1, 2, 3}}, {"Name", "h"}}));
    EXPECT_EQ(*LibAdapter::getExistResource("Summary", "Dynamic"), (Value{{"Temps", {1, 2, 3}}}));
}

}  // namespace
}  // namespace kelo
