/*
 * Runs SchemaValidator over a table of schema and instance texts and pins both the verdict and the
 * exact error records written to the common logger. The tests after the table cover what a row
 * cannot express: schemas that raise SchemaRuleError, lookup by pointer through
 * executePartialSchema and TypeFactory::redefineSchema, and one schema used by several threads.
 * The table and pointer tests also compare the schema with a copy taken beforehand, so validation
 * must leave it as it was. Log captures have to exist before the validator runs, because the
 * assertions read the records from them.
 */
#include "lib/common/ConfigStore/SchemaValidation.h"

#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelo {
namespace {

// EXPECT_TRUE does not stop the test: text that fails to parse is reported with its content, and
// the caller goes on with a default Value.
Value json(const char* text) {
    auto value = parseJsonText(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(Value());
}

// One row of the table. A valid row may still list errors, since a type list logs the types that
// refused before one accepted: null against ["string", "null"] passes and logs "None is not of
// type string". An invalid row with an empty list does not have its messages compared, only its
// verdict and the closing failure record.
struct Case {
    const char* schema;
    const char* instance;
    // Handed on as the third argument of executeSchema. With true, a property marked "readonly" is
    // refused; with false, the same instance passes.
    bool patch;
    bool valid;
    // Every "ERROR: …" record, in order; empty for a valid instance.
    std::vector<std::string> errors;
};

// Here "a" is required and "b" optional, and additionalProperties is left out, which the table
// expects to refuse unknown names. The one schema can thus fail at the required, the additional
// and the member check, which shows their order.
constexpr const char* kObjectAB = R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                                      "required": ["a"]})";

// Expected messages write values as Python literals: null is None, true is True, texts stand in
// single quotes, 1e2 becomes 100.0 and a newline is shown escaped. An empty "const" or "enum"
// restricts nothing, so those rows are valid, and 1 counts as a member of the number enum [1.0].
const std::vector<Case>& cases() {
    // Checking stops at the first failing member or element: {"a": "1", "b": "2"} logs only the
    // error for 'a'. Elements with several item types differ from a type list at the top: for [1,
    // "x", null] against integer or string, "x" leaves no record although integer refused it, and
    // null leaves only the message of the last type. New rows must list messages in the order they
    // are logged, because whole lists are compared.
    static const std::vector<Case> table{
        // Read-only counts only in PATCH/POST mode.
        {R"({"type": "object", "properties": {"a": {"type": "string", "readonly": true}}})", R"({"a": "x"})", true,
         false, {"Invalid input 'x', this property is readonly"}},
        {R"({"type": "object", "properties": {"a": {"type": "string", "readonly": true}}})", R"({"a": "x"})", false,
         true, {}},
        // "readOnly" is not the keyword.
        {R"({"type": "object", "properties": {"a": {"type": "string", "readOnly": true}}})", R"({"a": "x"})", true,
         true, {}},
        // Type lists: one validator per type, each failure logged.
        {R"({"type": ["string", "null"]})", R"("abc")", false, true, {}},
        {R"({"type": ["string", "null"]})", "null", false, true, {"None is not of type string"}},
        {R"({"type": ["string", "null"]})", "5", false, false, {"5 is not of type string", "5 is not None"}},
        // Patterns match at the start and need not reach the end.
        {R"({"type": "string", "pattern": "[0-9]+"})", R"("12ab")", false, true, {}},
        {R"({"type": "string", "pattern": "[0-9]+"})", R"("ab12")", false, false, {"'ab12' does not match '[0-9]+'"}},
        {R"({"type": "string", "pattern": "^[0-9]+$"})", R"("12\n")", false, false, {"'12\\n' does not match '^[0-9]+$'"}},
        {R"({"type": "integer"})", "1.0", false, false, {"1.0 is not of type integer"}},
        {R"({"type": "integer"})", "true", false, false, {"True is not of type integer"}},
        {R"({"type": "integer"})", "1e2", false, false, {"100.0 is not of type integer"}},
        {R"({"type": "number"})", "true", false, false, {"True is not of type number"}},
        {R"({"type": "number"})", "1", false, true, {}},
        {R"({"type": "boolean"})", "1", false, false, {"1 is not of type bool"}},
        {R"({"type": "null"})", "0", false, false, {"0 is not None"}},
        {R"({"type": "array"})", "{}", false, false, {"{} is not of type list"}},
        {R"({"type": "object", "properties": {}})", "[]", false, false, {"[] is not of type dict"}},
        {R"({"type": "string", "const": "k"})", R"("j")", false, false, {"'k' was expected"}},
        {R"({"type": "string", "const": ""})", R"("j")", false, true, {}},
        {R"({"type": "string", "enum": ["x", "y"]})", R"("z")", false, false, {"'z' is not one of ['x', 'y']"}},
        {R"({"type": "string", "enum": []})", R"("z")", false, true, {}},
        {R"({"type": "number", "enum": [1.0]})", "1", false, true, {}},
        {R"({"type": "integer", "enum": [1, 2]})", "3", false, false, {"3 is not one of [1, 2]"}},
        // Inclusive bounds.
        {R"({"type": "integer", "minimum": 10, "maximum": 3600})", "10", false, true, {}},
        {R"({"type": "integer", "minimum": 10, "maximum": 3600})", "3600", false, true, {}},
        {R"({"type": "integer", "minimum": 10, "maximum": 3600})", "9", false, false,
         {"9 is less than the minimum of 10"}},
        {R"({"type": "integer", "minimum": 10, "maximum": 3600})", "3601", false, false,
         {"3601 is greater than the maximum of 3600"}},
        {R"({"type": "number", "minimum": 0})", "-0.5", false, false, {"-0.5 is less than the minimum of 0"}},
        // anyOf: the first item that accepts wins; outer keywords stay.
        {R"({"type": "string", "anyOf": [{"enum": ["a"]}, {"pattern": "^b"}]})", R"("a")", false, true, {}},
        {R"({"type": "string", "anyOf": [{"enum": ["a"]}, {"pattern": "^b"}]})", R"("bc")", false, true, {}},
        {R"({"type": "string", "anyOf": [{"enum": ["a"]}, {"pattern": "^b"}]})", R"("c")", false, false,
         {"'c' is not valid under any of the given schemas"}},
        {R"({"type": "integer", "maximum": 5, "anyOf": [{"minimum": 3}]})", "7", false, false,
         {"7 is greater than the maximum of 5"}},
        // Objects: required, then additional, then members in schema order.
        {kObjectAB, "{}", false, false, {"{'a'} are the required properties"}},
        {kObjectAB, R"({"b": 1})", false, false, {"{'a'} are the required properties"}},
        {kObjectAB, R"({"a": 1, "c": 2})", false, false, {"Additional properties: {'c'} are not allowed"}},
        {kObjectAB, R"({"a": "1", "b": "2"})", false, false, {"'1' is not of type integer"}},
        {R"({"type": "object", "properties": {"a": {}}, "additionalProperties": true})", R"({"a": 1, "c": 2})",
         false, true, {}},
        {R"({"type": "object", "properties": {"a": {}}, "patternProperties": {"^Oem": {"type": "string"}}})",
         R"({"a": 1, "OemData": 2})", false, true, {}},
        {R"({"type": "object", "properties": {"a": {}}, "patternProperties": {"^Oem": {}}})", R"({"XOem": 2})", false,
         false, {"Additional properties: {'XOem'} are not allowed"}},
        {R"({"type": "object", "properties": {"a": {"type": "object", "properties": {"b": {"type": "integer"}}}}})",
         R"({"a": {"b": "1"}})", false, false, {"'1' is not of type integer"}},
        // A property without "type" is not tested, also when it only refers.
        {R"({"type": "object", "properties": {"a": {"$ref": "#/definitions/x"}}, "definitions": {"x": {"type": "string"}}})",
         R"({"a": 5})", false, true, {}},
        // Arrays: each element must pass one item validator.
        {R"({"type": "array", "items": {"type": "integer"}})", R"([1, "x", 2])", false, false,
         {"'x' is not of type integer"}},
        {R"({"type": "array", "items": {"type": ["integer", "string"]}})", R"([1, "x", null])", false, false,
         {"None is not of type string"}},
        {R"({"type": "array"})", R"([1, "x"])", false, true, {}},
        // A top pointer is followed from the schema that holds it.
        {R"({"$ref": "#/definitions/T", "definitions": {"T": {"type": "integer"}}})", R"("x")", false, false,
         {"'x' is not of type integer"}},
        {R"({"$ref": "#/definitions/Missing", "definitions": {}})", R"("x")", false, true, {}},
        // No type: everything passes.
        {R"({"description": "no type"})", "[1, 2]", false, true, {}},
        // A broken schema inside a member counts as a failed check.
        {R"({"type": "object", "properties": {"a": {"type": "string", "pattern": "(["}}})", R"({"a": "x"})", false,
         false, {}},
        {R"({"type": "array", "items": {"type": "integer", "minimum": "1"}})", "[5]", false, false, {}},
    };
    return table;
}

// Gives the validator's messages without their prefix, in logging order. Error records that do not
// begin with the prefix, such as the closing failure record, are left out, so rows need not list
// them.
std::vector<std::string> errorMessages(const test::LogCapture& capture) {
    std::vector<std::string> out;
    // Searching backwards from position 0 can match only at the very start, which makes rfind a
    // prefix test. The prefix has 7 characters, so "ERROR: 5 is not None" is kept as "5 is not
    // None".
    for (const auto& record : capture.records())
        if (record.level == log::Level::Error && record.message.rfind("ERROR: ", 0) == 0)
            out.push_back(record.message.substr(7));
    return out;
}

// Checks four things for each row: the verdict, the messages, the closing failure record and the
// untouched schema.
TEST(SchemaValidation, CasesAnswerAndLogTheFirstError) {
    for (const auto& c : cases()) {
        // The expectations let the loop continue after a failure, so the trace is what tells which
        // row a report belongs to.
        SCOPED_TRACE(std::string(c.schema) + " / " + c.instance);
        const Value schema = json(c.schema);
        const Value before = schema;
        // Created anew for each row, so that records of an earlier row are not counted for this
        // one.
        test::LogCapture capture(log::commonLogger());
        EXPECT_EQ(SchemaValidator::executeSchema(schema, json(c.instance), c.patch), c.valid);
        // Skips only invalid rows without listed messages. A valid row with an empty list is still
        // compared and must therefore log no error message at all.
        if (c.valid || !c.errors.empty()) {
            EXPECT_EQ(errorMessages(capture), c.errors);
        }
        if (!c.valid) {
            EXPECT_TRUE(capture.contains("Schema validation failed", log::Level::Error));
        }
        EXPECT_EQ(schema, before) << "the schema was changed";
    }
}

// The pattern "([" is not a well-formed regular expression. Inside a member the failure is turned
// into a refusal and logged; the next test has the same pattern at the top, where the exception
// reaches the caller. The patch argument is left to its default.
TEST(SchemaValidation, FailureInsideAMemberIsLoggedAsUnknownError) {
    test::LogCapture capture(log::commonLogger());
    EXPECT_FALSE(SchemaValidator::executeSchema(
        json(R"({"type": "object", "properties": {"a": {"type": "string", "pattern": "(["}}})"), json(R"({"a": "x"})")));
    EXPECT_TRUE(capture.contains("Unknown Error", log::Level::Error));
}

// The instance is a text in each round, even for the object and array schemas. Those must
// therefore raise the schema error and not merely answer false because the instance has the wrong
// type.
TEST(SchemaValidation, BrokenSchemaOutsideMembersIsAnError) {
    // Object schema without properties, unknown type, pattern at the top.
    for (const char* schema : {R"({"type": "object"})", R"({"type": "text"})", R"({"type": 5})",
                               R"({"type": "string", "pattern": "(["})", R"({"type": "array", "items": [1]})"}) {
        SCOPED_TRACE(schema);
        EXPECT_THROW(SchemaValidator::executeSchema(json(schema), json(R"("x")")), SchemaRuleError);
    }
}

TEST(SchemaValidation, PartialSchemaFollowsThePointerAndRefusesWithoutValidators) {
    // There is no "type" at the top, so a verdict on 5 or "x" can come only from the definition
    // that the pointer names.
    const Value schema = json(R"({"definitions": {"P": {"type": "integer"}}})");
    const Value before = schema;
    EXPECT_TRUE(SchemaValidator::executePartialSchema(schema, json("5"), "#/definitions/P"));
    EXPECT_FALSE(SchemaValidator::executePartialSchema(schema, json(R"("x")"), "#/definitions/P"));
    EXPECT_EQ(schema, before);
    // No type: executeSchema accepts, executePartialSchema refuses.
    EXPECT_TRUE(SchemaValidator::executeSchema(json("{}"), json("1")));
    // The title shows that the rule is about the missing type and not about an empty schema: both
    // forms pass executeSchema, while the partial check refuses the titled one.
    EXPECT_TRUE(SchemaValidator::executeSchema(json(R"({"title": "t"})"), json("1")));
    EXPECT_FALSE(SchemaValidator::executePartialSchema(json(R"({"title": "t"})"), json("1")));
    // A pointer to nothing is refused here, whereas a top "$ref" to a missing definition is
    // accepted by executeSchema in the table above.
    EXPECT_FALSE(SchemaValidator::executePartialSchema(schema, json("5"), "#/definitions/Missing"));
}

// Pins how a pointer is cut into names: letters and underscores belong to a name, a hyphen ends
// it.
TEST(SchemaValidation, RedefineSchemaReadsNameRunsAfterSlashes) {
    // "#/defs/My_Type-2" yields the names defs and My_Type, as the second run ends at the hyphen.
    // The lookup then finds {"type": "null"}, although no key is spelled My_Type-2.
    const Value schema = json(R"({"$ref": "#/defs/My_Type-2", "defs": {"My_Type": {"type": "null"}}})");
    EXPECT_EQ(TypeFactory::redefineSchema(schema), json(R"({"type": "null"})"));
    // A reference that begins with another document's name is not followed; the schema comes back
    // whole, with its "$ref" still in place.
    EXPECT_EQ(TypeFactory::redefineSchema(json(R"({"$ref": "other.json#/a", "type": "null"})")),
              json(R"({"$ref": "other.json#/a", "type": "null"})"));
    // A local pointer that leads nowhere gives null instead of an exception.
    EXPECT_TRUE(TypeFactory::redefineSchema(json(R"({"$ref": "#/nothing"})")).is_null());
}

// Validates against one shared schema object from 8 threads with 200 rounds each, 1600 rounds in
// all. A validator that kept per-call state in shared data could mix up the verdicts here.
TEST(SchemaValidation, OneSchemaServesManyThreads) {
    const Value schema = json(R"({"type": "object", "properties": {
        "name": {"type": "string", "anyOf": [{"enum": ["a"]}, {"pattern": "^b"}]},
        "list": {"type": "array", "items": {"type": "integer", "minimum": 0}}}, "required": ["name"]})");
    // "bx" fails the enum and passes through the second anyOf item, while "c" below satisfies
    // neither. Each round therefore walks past the first alternative.
    const Value good = json(R"({"name": "bx", "list": [1, 2, 3]})");
    const Value bad = json(R"({"name": "c", "list": [1]})");
    // Atomic because the threads increment it concurrently. Verdicts are only counted inside the
    // threads and asserted once, after they have finished.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // The bad instance is tried only when the good one was accepted, so a round adds at
            // most one to the count.
            for (int i = 0; i < 200; ++i)
                if (!SchemaValidator::executeSchema(schema, good) || SchemaValidator::executeSchema(schema, bad))
                    ++wrong;
        });
    // The threads hold references to the locals above, so they must be joined before the test
    // returns. Destroying a thread that is still joinable would also end the process.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kelo
