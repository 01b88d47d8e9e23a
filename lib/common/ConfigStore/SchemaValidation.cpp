/*
 * Checks a JSON value against a schema by first turning the schema into validator objects and then
 * running them. TypeFactory makes one validator per type name, and the container validators call
 * it again for their items and properties, so the validators form a tree like the schema's. A
 * validator returns an empty optional when the value passes and a SchemaExcept when it does not; a
 * fault in the schema itself is thrown as SchemaRuleError. Several validators for one node are
 * alternatives, of which one has to accept. The scalar validators for texts and numbers swap their
 * own fields while they try "anyOf", so one validator must not be used by two threads at once.
 */
#include "lib/common/ConfigStore/SchemaValidation.h"

#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Regex.h"

#include <algorithm>
#include <utility>

namespace kelo {
namespace {

// Python truth: null, false, 0, "" and empty containers are false.
bool truthy(const Value& value) {
    // Optional keywords are read through this test, so "pattern": "" or "enum": [] acts like a
    // missing keyword. The number bounds are tested for null instead, because a minimum of 0 has
    // to count.
    switch (value.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return value.get<bool>();
    case Value::value_t::number_integer: return value.get<int64_t>() != 0;
    case Value::value_t::number_unsigned: return value.get<uint64_t>() != 0;
    case Value::value_t::number_float: return value.get<double>() != 0.0;
    case Value::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
    case Value::value_t::binary: return !value.empty();
    default: return false;
    }
}

// One shared null lets member and field return a reference even when there is nothing to refer to.
const Value& nullValue() {
    static const Value none;
    return none;
}

// A missing member and a member set to null look the same to the caller. The reference points into
// schema, so it is valid only as long as that value lives.
const Value& member(const Value& schema, std::string_view name) {
    if (!schema.is_object()) return nullValue();
    const auto it = schema.find(name);
    return it == schema.end() ? nullValue() : *it;
}

// -1, 0 or 1; both arguments are numbers. Integers compare exactly.
Regex compile(const std::string& pattern) {
    // A pattern that does not compile is a fault of the schema, not of the checked value, so it is
    // reported as a rule error.
    try {
        return Regex(pattern);
    } catch (const RegexError& e) {
        throw SchemaRuleError("pattern " + quotedText(pattern) + " does not compile: " + e.what());
    }
}

// For one signed and one unsigned integer the sign decides first: unsigned 5 against -3 gives 1.
// When the signed one is not negative it is converted to unsigned and compared again, so unsigned
// 5 against signed 7 gives -1. Going through double would lose exactness above 2^53, where
// neighbouring integers fall together; that path is taken only when a floating-point number is
// involved.
int compareNumbers(const Value& a, const Value& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        const bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
        if (au && bu) {
            const auto x = a.get<uint64_t>(), y = b.get<uint64_t>();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        if (!au && !bu) {
            const auto x = a.get<int64_t>(), y = b.get<int64_t>();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        if (au) return b.get<int64_t>() < 0 ? 1 : compareNumbers(a, Value(static_cast<uint64_t>(b.get<int64_t>())));
        return a.get<int64_t>() < 0 ? -1 : compareNumbers(Value(static_cast<uint64_t>(a.get<int64_t>())), b);
    }
    const double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Stops a bound of the wrong kind, such as the text "10", before compareNumbers, which expects two
// numbers.
const Value& numberBound(const Value& bound, std::string_view name) {
    if (!bound.is_number()) throw SchemaRuleError(std::string(name) + " is not a number");
    return bound;
}

// A failure inside an element's or member's check: the schema broke a rule.
// It counts as a failed check, never as a passed one.
SchemaExcept unknownError(const std::exception& e) {
    std::string text = "Unknown Error " + quotedText(e.what());
    log::commonLogger().error("Unknown Error %r", std::string(e.what()));
    return SchemaExcept(std::move(text));
}

}  // namespace

// --- BasicPara ----------------------------------------------------------------

BasicPara::BasicPara(const Value& schema, bool patchOrPostMethod)
    : readonly_(member(schema, "readonly")), type_(member(schema, "type")), patchOrPostMethod_(patchOrPostMethod) {}

// The validators call this before their type check, so a value sent for a readonly property is
// refused whatever it is, even if it equals the stored one. Leaving the property out is fine,
// because TypeObject skips properties that are absent.
std::optional<SchemaExcept> BasicPara::checkReadonly(const Value& instance) const {
    if (patchOrPostMethod_ && truthy(readonly_))
        return SchemaExcept("Invalid input " + toPrintedText(instance) + ", this property is readonly");
    return std::nullopt;
}

// --- AdvancedPara ---------------------------------------------------------------

AdvancedPara::AdvancedPara(const Value& schema, bool patchOrPostMethod, std::vector<std::string_view> fieldNames)
    : BasicPara(schema, patchOrPostMethod), fieldNames_(std::move(fieldNames)) {
    // The subclass names its own keywords and the common three are added. This list decides what
    // setField accepts. The names are kept as views, so they must outlive the validator, as string
    // literals do. A keyword missing from the schema is stored as null.
    fieldNames_.insert(fieldNames_.end(), {"readonly", "anyOf", "enum"});
    for (const auto name : fieldNames_) fields_.emplace(std::string(name), member(schema, name));
}

const Value& AdvancedPara::field(std::string_view name) const {
    // checkReadonly reads the base class member, so that member is the one to report here;
    // setField keeps both copies equal.
    if (name == "readonly") return readonly_;
    const auto it = fields_.find(name);
    return it == fields_.end() ? nullValue() : it->second;
}

bool AdvancedPara::hasField(std::string_view name) const {
    return std::find(fieldNames_.begin(), fieldNames_.end(), name) != fieldNames_.end();
}

void AdvancedPara::setField(std::string_view name, Value value) {
    // Names outside the list are dropped, so a keyword that this type does not know has no effect.
    if (!hasField(name)) return;
    if (name == "readonly") readonly_ = value;
    fields_[std::string(name)] = std::move(value);
}

// Numbers compare by value, so a choice of 1 accepts 1.0. Other kinds need equality of both kind
// and content.
std::optional<SchemaExcept> AdvancedPara::checkEnum(const Value& instance) const {
    const Value& choices = field("enum");
    if (!truthy(choices)) return std::nullopt;
    if (!choices.is_array()) throw SchemaRuleError("enum is not a list");
    for (const auto& choice : choices) {
        if (choice.is_number() && instance.is_number()) {
            if (compareNumbers(choice, instance) == 0) return std::nullopt;
        } else if (choice == instance) {
            return std::nullopt;
        }
    }
    return SchemaExcept(toPrintedText(instance) + " is not one of " + toPrintedText(choices));
}

std::optional<SchemaExcept> AdvancedPara::checkAnyOf(const Value& instance) {
    // This has to be a copy: TempAttrModification sets the "anyOf" field to null inside the loop,
    // and a reference would lose the list while it is being walked.
    const Value anyOf = field("anyOf");
    if (anyOf.is_null()) return std::nullopt;
    if (!anyOf.is_array()) throw SchemaRuleError("anyOf is not a list");
    for (const auto& item : anyOf) {
        if (!item.is_object()) throw SchemaRuleError("anyOf item is not an object");
        // An item's keywords replace the outer ones for the length of one validate call, and
        // keywords it does not name keep their outer value. Take an integer with "minimum" 0 and
        // "anyOf" of {"maximum": 10} and {"minimum": 100}: 5 passes with the first item; 50 fails
        // the first as above 10 and the second as below 100, so it is refused.
        TempAttrModification modified(*this, item);
        if (!validate(instance)) return std::nullopt;
    }
    return SchemaExcept(toPrintedText(instance) + " is not valid under any of the given schemas");
}

// Clears "anyOf" first, because validate ends in checkAnyOf and would otherwise start the same
// list again without end. An "anyOf" inside an item is skipped for the same reason. Each old value
// is saved before it is overwritten.
TempAttrModification::TempAttrModification(AdvancedPara& target, const Value& replacements) : target_(target) {
    saved_.emplace_back("anyOf", target.field("anyOf"));
    target.setField("anyOf", Value());
    for (const auto& [name, value] : replacements.items()) {
        if (name == "anyOf" || !target.hasField(name)) continue;
        saved_.emplace_back(name, target.field(name));
        target.setField(name, value);
    }
}

// Restoring in the destructor covers both the early return of an accepted item and an exception
// from validate, so the next item or value meets the original fields.
TempAttrModification::~TempAttrModification() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) target_.setField(it->first, std::move(it->second));
}

// --- Scalar types ----------------------------------------------------------------

TypeString::TypeString(const Value& schema, bool patchOrPostMethod)
    : AdvancedPara(schema, patchOrPostMethod, {"const", "pattern"}) {}

// Runs from the cheap tests to the costly ones and returns the first error. "anyOf" comes last, so
// a value has to pass the outer keywords before the alternatives are tried.
std::optional<SchemaExcept> TypeString::validate(const Value& instance) {
    if (auto error = checkReadonly(instance)) return error;
    if (!instance.is_string()) return SchemaExcept(toPrintedText(instance) + " is not of type string");
    const Value& constant = field("const");
    if (truthy(constant) && constant != instance) return SchemaExcept(toPrintedText(constant) + " was expected");
    if (auto error = checkEnum(instance)) return error;
    const Value& pattern = field("pattern");
    if (truthy(pattern)) {
        if (!pattern.is_string()) throw SchemaRuleError("pattern is not a text");
        const Regex regex = compile(pattern.get_ref<const std::string&>());
        // Matching at the start, as the schemas of the store are written for.
        if (!regex.matchAtStart(instance.get_ref<const std::string&>()))
            return SchemaExcept(toPrintedText(instance) + " does not match " + toPrintedText(pattern));
    }
    return checkAnyOf(instance);
}

TypeNumber::TypeNumber(const Value& schema, bool patchOrPostMethod)
    : AdvancedPara(schema, patchOrPostMethod, {"minimum", "maximum"}) {}

bool TypeNumber::isOfType(const Value& instance) const { return instance.is_number(); }

// Goes by how the number is stored: 5 is an integer, while 5.0 is held as floating point and is
// refused.
bool TypeInteger::isOfType(const Value& instance) const { return instance.is_number_integer(); }

// Also serves TypeInteger, which differs in isOfType and typeName. Both bounds are inclusive: with
// "minimum" 10, the value 10 passes and 9 is refused.
std::optional<SchemaExcept> TypeNumber::validate(const Value& instance) {
    if (auto error = checkReadonly(instance)) return error;
    if (!isOfType(instance)) return SchemaExcept(toPrintedText(instance) + " is not of type " + std::string(typeName()));
    if (auto error = checkEnum(instance)) return error;
    const Value& minimum = field("minimum");
    if (!minimum.is_null() && compareNumbers(instance, numberBound(minimum, "minimum")) < 0)
        return SchemaExcept(toPrintedText(instance) + " is less than the minimum of " + toPrintedText(minimum));
    const Value& maximum = field("maximum");
    if (!maximum.is_null() && compareNumbers(instance, numberBound(maximum, "maximum")) > 0)
        return SchemaExcept(toPrintedText(instance) + " is greater than the maximum of " + toPrintedText(maximum));
    return checkAnyOf(instance);
}

std::optional<SchemaExcept> TypeBoolean::validate(const Value& instance) {
    if (auto error = checkReadonly(instance)) return error;
    if (!instance.is_boolean()) return SchemaExcept(toPrintedText(instance) + " is not of type bool");
    return std::nullopt;
}

// Useful as one of several types: ["string", "null"] lets a property be a text or null.
std::optional<SchemaExcept> TypeNull::validate(const Value& instance) {
    if (auto error = checkReadonly(instance)) return error;
    if (!instance.is_null()) return SchemaExcept(toPrintedText(instance) + " is not None");
    return std::nullopt;
}

// --- Containers ----------------------------------------------------------------

TypeArray::TypeArray(const Value& schema, bool patchOrPostMethod) : BasicPara(schema, patchOrPostMethod) {
    const Value& items = member(schema, "items");
    // Without "items" the validator list stays empty, and validate then accepts elements of
    // whatever kind.
    if (items.is_null()) return;
    if (!items.is_object()) throw SchemaRuleError("items is not a schema object");
    items_ = TypeFactory::createTypeObj(items, patchOrPostMethod);
}

std::optional<SchemaExcept> TypeArray::validate(const Value& instance) {
    if (auto error = checkReadonly(instance)) return error;
    if (!instance.is_array()) return SchemaExcept(toPrintedText(instance) + " is not of type list");
    if (items_.empty()) return std::nullopt;
    // An element passes as soon as one validator accepts it, which leaves last empty. With the
    // types string and integer, the element 5 first sets last to the string error, then the
    // integer check clears it and the loop stops. The first element that no validator accepts ends
    // the whole check.
    for (const auto& element : instance) {
        std::optional<SchemaExcept> last;
        try {
            for (const auto& validator : items_) {
                last = validator->validate(element);
                if (!last) break;
            }
        } catch (const std::exception& e) {
            // A rule error ends the check as failed at once; validators later in the list are not
            // tried.
            return unknownError(e);
        }
        if (last) return last;
    }
    return std::nullopt;
}

TypeObject::TypeObject(const Value& schema, bool patchOrPostMethod) : BasicPara(schema, patchOrPostMethod) {
    const Value& properties = member(schema, "properties");
    if (!properties.is_object()) throw SchemaRuleError("object schema without properties");
    for (const auto& [name, sub] : properties.items()) {
        if (!sub.is_object()) throw SchemaRuleError("property schema of " + name + " is not an object");
        Validators validators;
        // A property without "type" keeps an empty list: its name counts as declared, but its
        // value is not checked.
        if (sub.contains("type")) validators = TypeFactory::createTypeObj(sub, patchOrPostMethod);
        properties_.emplace_back(name, std::move(validators));
    }
    const Value& required = member(schema, "required");
    if (!required.is_null()) {
        if (!required.is_array()) throw SchemaRuleError("required is not a list");
        for (const auto& name : required) {
            if (!name.is_string()) throw SchemaRuleError("required name is not a text");
            required_.push_back(name.get<std::string>());
        }
    }
    // A missing "additionalProperties" reads as false, so undeclared names are refused. The JSON
    // Schema standard has the opposite default.
    additionalAllowed_ = truthy(member(schema, "additionalProperties"));
    const Value& patterns = member(schema, "patternProperties");
    if (truthy(patterns)) {
        if (!patterns.is_object()) throw SchemaRuleError("patternProperties is not an object");
        // The truth test above guarantees at least one member, so begin() is valid. Only the first
        // pattern is kept, and it serves to admit names, not to check their values.
        namePattern_ = patterns.begin().key();
    }
}

// Expects an object, which validate has tested before. Missing names are reported first, and
// collected so that one message lists them together. With "A" required and {"B": 1} given, the
// error names A, and B is not looked at.
std::optional<SchemaExcept> TypeObject::checkRequiredAndAdditional(const Value& instance) const {
    std::vector<std::string> missing;
    for (const auto& name : required_)
        if (!instance.contains(name)) missing.push_back(name);
    if (!missing.empty()) return SchemaExcept(printedSet(missing) + " are the required properties");
    if (additionalAllowed_) return std::nullopt;
    std::optional<Regex> regex;
    // Compiled once for the whole walk over the names, and only when undeclared names are not
    // allowed. A pattern that does not compile throws here, and validate turns that into a failed
    // check.
    if (namePattern_) regex.emplace(compile(*namePattern_));
    std::vector<std::string> extra;
    for (const auto& item : instance.items()) {
        // By name, not a structured binding: clang 14 cannot capture one.
        const std::string& name = item.key();
        const bool declared = std::any_of(properties_.begin(), properties_.end(),
                                          [&](const auto& property) { return property.first == name; });
        if (declared || (regex && regex->matchAtStart(name))) continue;
        extra.push_back(name);
    }
    if (!extra.empty()) return SchemaExcept("Additional properties: " + printedSet(extra) + " are not allowed");
    return std::nullopt;
}

std::optional<SchemaExcept> TypeObject::validate(const Value& instance) {
    if (auto error = checkReadonly(instance)) return error;
    if (!instance.is_object()) return SchemaExcept(toPrintedText(instance) + " is not of type dict");
    try {
        if (auto error = checkRequiredAndAdditional(instance)) return error;
    } catch (const std::exception& e) {
        return unknownError(e);
    }
    // Follows the order of the schema, not that of the data, so the first error reported does not
    // depend on how the client ordered its members. An absent property is skipped, since the
    // required names have been checked by now.
    for (const auto& [name, validators] : properties_) {
        if (validators.empty()) continue;
        const auto it = instance.find(name);
        if (it == instance.end()) continue;
        std::optional<SchemaExcept> last;
        try {
            for (const auto& validator : validators) {
                last = validator->validate(*it);
                if (!last) break;
            }
        } catch (const std::exception& e) {
            return unknownError(e);
        }
        if (last) return last;
    }
    return std::nullopt;
}

// --- Factory and entry points ------------------------------------------------------

const std::map<std::string, TypeFactory::Maker, std::less<>>& TypeFactory::TYPE_CLASS_MAPPING() {
    // Built on the first call and shared from then on. A new type name needs an entry here, or
    // createTypeObj refuses the schema that uses it.
    static const std::map<std::string, Maker, std::less<>> mapping{
        {"string", [](const Value& s, bool p) { return std::make_unique<TypeString>(s, p); }},
        {"number", [](const Value& s, bool p) { return std::make_unique<TypeNumber>(s, p); }},
        {"integer", [](const Value& s, bool p) { return std::make_unique<TypeInteger>(s, p); }},
        {"boolean", [](const Value& s, bool p) { return std::make_unique<TypeBoolean>(s, p); }},
        {"null", [](const Value& s, bool p) { return std::make_unique<TypeNull>(s, p); }},
        {"array", [](const Value& s, bool p) { return std::make_unique<TypeArray>(s, p); }},
        {"object", [](const Value& s, bool p) { return std::make_unique<TypeObject>(s, p); }},
    };
    return mapping;
}

// Follows "$ref" from the node that holds it. For "#/definitions/Timer" the walk steps into
// "definitions" and then into "Timer" and returns that node. Without a "$ref" text that starts
// with "#" the schema itself comes back; a step that leads nowhere or to an empty node gives null.
// A "$ref" in the node that was found is not followed further.
Value TypeFactory::redefineSchema(const Value& schema) {
    const Value& pointer = member(schema, "$ref");
    if (!pointer.is_string()) return schema;
    const std::string& text = pointer.get_ref<const std::string&>();
    if (text.empty() || text.front() != '#') return schema;
    const Value* current = &schema;
    for (size_t slash = text.find('/'); slash != std::string::npos; slash = text.find('/', slash + 1)) {
        size_t end = slash + 1;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
        // A name ends at the first character that is not a letter, digit or underscore, and the
        // search then goes on at the next slash. Empty names, as from a double slash, are skipped.
        const std::string name = text.substr(slash + 1, end - slash - 1);
        if (name.empty()) continue;
        const auto it = current->is_object() ? current->find(name) : current->end();
        if (!current->is_object() || it == current->end() || !truthy(*it)) return Value();
        current = &*it;
    }
    return *current;
}

// An empty result means that there is nothing to check: an empty schema, a "$ref" that finds
// nothing or a node without "type". The callers decide what that means. Schema faults such as an
// unknown type name are thrown while the validators are built, before a value is looked at.
Validators TypeFactory::createTypeObj(const Value& schema, bool patchOrPostMethod) {
    Validators validators;
    if (!truthy(schema)) return validators;
    if (!schema.is_object()) throw SchemaRuleError("schema is not an object");
    // Declared outside the block below because target may point to it until the last validator is
    // made.
    Value selected;
    const Value* target = &schema;
    if (schema.contains("$ref")) {
        selected = redefineSchema(schema);
        if (!truthy(selected)) return validators;
        if (!selected.is_object()) throw SchemaRuleError("$ref does not select a schema object");
        target = &selected;
    }
    const Value& type = member(*target, "type");
    if (type.is_null()) return validators;
    std::vector<std::string> names;
    if (type.is_string()) {
        names.push_back(type.get<std::string>());
    } else if (type.is_array()) {
        for (const auto& name : type) {
            if (!name.is_string()) throw SchemaRuleError("type name is not a text");
            names.push_back(name.get<std::string>());
        }
    } else {
        throw SchemaRuleError("type is neither a text nor a list");
    }
    const auto& mapping = TYPE_CLASS_MAPPING();
    for (const auto& name : names) {
        const auto it = mapping.find(name);
        if (it == mapping.end()) throw SchemaRuleError("unknown type " + name);
        validators.push_back(it->second(*target, patchOrPostMethod));
    }
    return validators;
}

namespace {

// The first validator that accepts decides. For ["string", "null"] and a null value, the string
// check logs its error and the null check then returns true, so an error line in the log does not
// by itself mean a refusal. An empty list would give false, which is why both callers handle it
// beforehand.
bool runValidators(const Validators& validators, const Value& instance) {
    auto& logger = log::commonLogger();
    for (const auto& validator : validators) {
        const auto error = validator->validate(instance);
        if (!error) {
            logger.debug("Schema validation successfully");
            return true;
        }
        logger.error("ERROR: %s", error->message());
    }
    logger.error("Schema validation failed");
    return false;
}

}  // namespace

// A schema that yields no validators accepts the data here, whereas executePartialSchema answers
// false. Rule errors from building the validators are not caught, so the caller must be ready for
// them.
bool SchemaValidator::executeSchema(const Value& schema, const Value& instance, bool patchOrPostMethod) {
    const auto validators = TypeFactory::createTypeObj(schema, patchOrPostMethod);
    if (validators.empty()) return true;
    return runValidators(validators, instance);
}

bool SchemaValidator::executePartialSchema(const Value& schema, const Value& instance,
                                           const std::optional<std::string>& jsonPointer, bool patchOrPostMethod) {
    Validators validators;
    if (jsonPointer && schema.is_object()) {
        // The pointer goes into a copy: the caller's schema stays as it was.
        Value pointed = schema;
        // Replaces a "$ref" already at the top of the copy. As it sits in the outermost node, the
        // pointer is followed from the root of the schema.
        pointed["$ref"] = *jsonPointer;
        validators = TypeFactory::createTypeObj(pointed, patchOrPostMethod);
    } else {
        validators = TypeFactory::createTypeObj(schema, patchOrPostMethod);
    }
    // The caller asked for a certain part of the schema; if it yields no validators, the data
    // counts as refused rather than unchecked.
    if (validators.empty()) {
        log::commonLogger().error("Schema validation failed");
        return false;
    }
    return runValidators(validators, instance);
}

}  // namespace kelo
