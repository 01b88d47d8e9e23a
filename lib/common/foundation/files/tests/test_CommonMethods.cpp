/*
 * Checks how raw call results turn into replies with a status and a message, and pins constants of
 * the error tables. Replies are compared as JSON text, so the order of keys and the spacing count
 * as well. The mapping is driven by a table whose rows hold a result, the default status and the
 * exact reply.
 */
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/ErrorCode.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(GetJsonErrorByArray, MapsResultsToReplies) {
    struct Case {
        const char* name;
        Value result;
        int64_t defaultStatus;
        const char* reply;
    };
    Value data = {{"Id", "1"}};
    // A list is read as code and message only when it has at least two elements and starts with an
    // integer or boolean; otherwise the whole list is the message. Code 0 takes the default
    // status, so [0, "x"] with 204 replies 204. Codes 404 and 440 pass through, while 1, 401, 500
    // and 507 become 400. Null gives an empty message.
    const Case cases[] = {
        {"code0_data", Value::array({0, data}), 200, R"({"status": 200, "message": {"Id": "1"}})"},
        {"code200_data", Value::array({200, data}), 200, R"({"status": 200, "message": {"Id": "1"}})"},
        {"code0_custom_default", Value::array({0, "x"}), 204, R"({"status": 204, "message": "x"})"},
        {"code500_becomes_400", Value::array({500, "boom"}), 200, R"({"status": 400, "message": "boom"})"},
        {"code401_becomes_400", Value::array({401, "Failed to verify token."}), 200,
         R"({"status": 400, "message": "Failed to verify token."})"},
        {"code1_becomes_400", Value::array({1, "no"}), 200, R"({"status": 400, "message": "no"})"},
        {"code507_becomes_400", Value::array({507, "full"}), 200, R"({"status": 400, "message": "full"})"},
        {"code404_passes", Value::array({404, "gone"}), 200, R"({"status": 404, "message": "gone"})"},
        {"code440_passes", Value::array({440, "env"}), 200, R"({"status": 440, "message": "env"})"},
        {"three_elements_uses_second", Value::array({404, "gone", "extra"}), 200,
         R"({"status": 404, "message": "gone"})"},
        {"one_element_list", Value::array({5}), 200, R"({"status": 200, "message": [5]})"},
        {"first_not_integer", Value::array({"a", "b"}), 200, R"({"status": 200, "message": ["a", "b"]})"},
        {"null", Value(nullptr), 200, R"({"status": 200, "message": ""})"},
        {"text", Value("hello"), 200, R"({"status": 200, "message": "hello"})"},
        {"mapping_unchanged", Value{{"status", 503}, {"message", "busy"}}, 200,
         R"({"status": 503, "message": "busy"})"},
        {"false_code_is_zero", Value::array({false, "x"}), 200, R"({"status": 200, "message": "x"})"},
        {"true_code_is_one", Value::array({true, "x"}), 200, R"({"status": 400, "message": "x"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toJsonText(CommonMethods::getJsonErrorByArray(c.result, c.defaultStatus)), c.reply) << c.name;
    }
}

TEST(GetJsonError, KeepsPayloadUnchanged) {
    // No mapping takes place here: 401 stays 401, where getJsonErrorByArray would answer 400, and
    // the list remains a list.
    EXPECT_EQ(toJsonText(CommonMethods::getJsonError(401, Value::array({1, 2}))),
              R"({"status": 401, "message": [1, 2]})");
}

TEST(ErrorTables, SharedCodesAndInheritedTexts) {
    // Two errors share the number 448, so the number alone does not tell them apart; their texts
    // do.
    EXPECT_EQ(RfErrorCode::NOT_ENOUGH_SIZE_TO_STORE_Tarn_LOG_ERROR, 448);
    EXPECT_EQ(RfErrorCode::REDFISH_TO_BMC_GET_FAILED, 448);
    EXPECT_NE(RfErrorCode::NOT_ENOUGH_SIZE_TO_STORE_Tarn_LOG_ERRINFO, RfErrorCode::REDFISH_TO_BMC_GET_FAILED_ERRINFO);
    EXPECT_EQ(BussinessErrorCode::DataCacheErrorCode::RET_OK_MSG, "success");
    EXPECT_EQ(BussinessErrorCode::DrivesErrorCode::RET_OK_MSG, "success");
    EXPECT_EQ(BussinessErrorCode::LogCollectErrorCode::RET_OK_MSG, "success");
    EXPECT_EQ(CliErrorCode::RET_OK_MSG, "Config file operation success.");
    EXPECT_EQ(RfErrorCode::statusText(412), "If Match check failed.");
    EXPECT_EQ(RfErrorCode::statusText(204), "");
    // A code without a text of its own gives an empty string, not an error.
    EXPECT_EQ(RfErrorCode::statusText(448), "");
    EXPECT_EQ(*lookup(RfConstCommon::LOGGING_CONFIG_DEBUG_FORMAT, "MeshDetect"), "MeshdetectCLib");
    // Keys are compared with their case, and an unknown key gives a null pointer, so a caller must
    // test the result before dereferencing it.
    EXPECT_EQ(lookup(RfConstCommon::LOGGING_CONFIG_DEBUG_FORMAT, "meshdetect"), nullptr);
    EXPECT_EQ(CommonMethods::FILE_NUMBERS_LIMIT, 6291456);
}

}  // namespace
}  // namespace kelo
