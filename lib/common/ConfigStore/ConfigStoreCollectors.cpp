/*
 * Adapts positional call arguments to the configuration store and the schema validator, and
 * returns their answers as plain values. registerConfigStoreCollectors enters both classes with
 * their method names in the factory table, so it has to run before a call can be resolved by class
 * path. The ConfigFile methods read their arguments by index, answer with the general error pair
 * when the id is not text, and otherwise forward to the static ConfigFile function of the same
 * name. No state is kept here.
 */
#include "lib/common/ConfigStore/ConfigStoreCollectors.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/ConfigStore/ConfigFile.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/ConfigStore/SchemaValidation.h"

#include <optional>
#include <string>

namespace kelo {

namespace {

// Only a JSON string counts; a number or null gives nullopt, which callers can tell from an empty
// text.
std::optional<std::string> textArg(const CallArgs& args, size_t index) {
    const Value& value = callArg(args, index);
    return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// Anything but a boolean true reads as false, so neither 1 nor the text "true" switches a flag on.
bool flagArg(const CallArgs& args, size_t index) {
    const Value& value = callArg(args, index);
    return value.is_boolean() && value.get<bool>();
}

Value invalid() { return ResultPair(RfErrorCode::ERROR, std::string(RfErrorCode::ERROR_INFO)).toValue(); }

}  // namespace

void registerConfigStoreCollectors() {
    ConfigFileCollector::registerClass();
    SchemaValidatorCollector::registerClass();
}

void ConfigFileCollector::registerClass() {
    CollectorFactory::add<ConfigFileCollector>(std::string(CLASS_PATH),
                                               {{"checkModificationTime", &ConfigFileCollector::checkModificationTime},
                                                {"load", &ConfigFileCollector::load},
                                                {"patchRequest", &ConfigFileCollector::patchRequest}});
}

Value ConfigFileCollector::checkModificationTime(const CallArgs& items) {
    const std::optional<std::string> id = textArg(items, 0);
    if (!id) return invalid();
    return ConfigFile::checkModificationTime(*id, flagArg(items, 1)).toValue();
}

Value ConfigFileCollector::load(const CallArgs& items) {
    const std::optional<std::string> id = textArg(items, 0);
    if (!id) return invalid();
    return ConfigFile::load(*id, flagArg(items, 1)).toValue();
}

Value ConfigFileCollector::patchRequest(const CallArgs& dataAndItems) {
    // The registry has checked the body; it hands it on as it came.
    const ResultPair body = CommonMethods::checkJsonData(callArg(dataAndItems, 0));
    if (body.code != 0) return invalid();
    // An If-Match that is not text goes on as an empty ETag, while an id that is not text ends the
    // call.
    const std::optional<std::string> ifMatch = textArg(dataAndItems, 1);
    const std::optional<std::string> id = textArg(dataAndItems, 2);
    if (!id) return invalid();
    return ConfigFile::patchRequest(body.data, ifMatch.value_or(std::string()), *id, textArg(dataAndItems, 3))
        .toValue();
}

void SchemaValidatorCollector::registerClass() {
    CollectorFactory::add<SchemaValidatorCollector>(std::string(CLASS_PATH),
                                                    {{"executeSchema", &SchemaValidatorCollector::executeSchema}});
}

Value SchemaValidatorCollector::executeSchema(const CallArgs& items) {
    return SchemaValidator::executeSchema(callArg(items, 0), callArg(items, 1), flagArg(items, 2));
}

}  // namespace kelo
