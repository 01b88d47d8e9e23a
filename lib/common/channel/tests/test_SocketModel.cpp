/*
 * Pins the exact JSON text a socket record is written as, and how one is read back when members
 * are absent, unknown or of the wrong type.
 */
#include "lib/common/channel/SocketModel.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(SocketModel, WritesElevenMembersInOrderAsAscii) {
    // In this ordinary literal the escape becomes the accented letter itself, while the raw string
    // expected below keeps all six characters, so a match proves that non-ASCII text is escaped on
    // output.
    SocketModel record("libRESTfulInterface", "Drives", "PATCH", Value{{"Name", "h\u00e9"}}, true, "1", 2, nullptr,
                       nullptr, nullptr, "tok");
    EXPECT_EQ(record.getSocketInfo(),
              R"({"method": "libRESTfulInterface", "modelName": "Drives", "requestType": "PATCH", )"
              R"("requestData": {"Name": "h\u00e9"}, "needList": true, "item1": "1", "item2": 2, )"
              R"("item3": null, "item4": null, "func": null, "requestToken": "tok"})");
}

TEST(SocketModel, ReadsMissingMembersAsDefaultsAndIgnoresOthers) {
    const SocketModel record = SocketModel::getSockModel(
        Value{{"method", "socketHeartBeat"}, {"item2", Value::array({1})}, {"extra", 1}, {"needList", "yes"}});
    EXPECT_EQ(record.method, "socketHeartBeat");
    EXPECT_TRUE(record.modelName.is_null());
    EXPECT_FALSE(record.needList);  // only the boolean true counts
    EXPECT_EQ(record.item2, Value::array({1}));
    EXPECT_TRUE(record.requestToken.is_null());

    // Distinct texts in the trailing positions make a swapped member show up.
    const SocketModel roundTrip = SocketModel::getSockModel(*parseJsonText(
        SocketModel("m", nullptr, nullptr, nullptr, true, "a", "b", "c", "d", "f", "t").getSocketInfo()));
    EXPECT_TRUE(roundTrip.needList);
    EXPECT_EQ(roundTrip.item4, "d");
    EXPECT_EQ(roundTrip.func, "f");
    EXPECT_EQ(roundTrip.requestToken, "t");
}

}  // namespace
}  // namespace kelo
