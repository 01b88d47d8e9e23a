// A small validator of the JSON Schema subset the agent's schema store uses.
// It answers valid or not valid and logs the first reason. A call builds its
// own validators and never changes the schema it is given, so one schema may
// be checked from many threads at once.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// One failed check; its text is the message.
class SchemaExcept {
public:
    explicit SchemaExcept(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// The schema breaks the rules the validator relies on (an object schema
// without "properties", an unknown type name, a pattern that does not
// compile …).
class SchemaRuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BasicPara {
public:
    BasicPara(const Value& schema, bool patchOrPostMethod);
    virtual ~BasicPara() = default;
    BasicPara(const BasicPara&) = delete;
    BasicPara& operator=(const BasicPara&) = delete;

    // The first error of the type's checks; nullopt when the instance passes.
    virtual std::optional<SchemaExcept> validate(const Value& instance) = 0;

protected:
    // In PATCH/POST mode a read-only property refuses any value.
    std::optional<SchemaExcept> checkReadonly(const Value& instance) const;

    Value readonly_;
    Value type_;
    bool patchOrPostMethod_;
};

// String, number and integer: adds "anyOf" and "enum", and keeps its keywords
// by name so that an "anyOf" item can stand in for them during one check.
class AdvancedPara : public BasicPara {
public:
    AdvancedPara(const Value& schema, bool patchOrPostMethod, std::vector<std::string_view> fieldNames);

    // The keyword's current value; null when absent.
    const Value& field(std::string_view name) const;
    bool hasField(std::string_view name) const;
    void setField(std::string_view name, Value value);

protected:
    std::optional<SchemaExcept> checkEnum(const Value& instance) const;
    std::optional<SchemaExcept> checkAnyOf(const Value& instance);

private:
    std::vector<std::string_view> fieldNames_;
    std::map<std::string, Value, std::less<>> fields_;
};

// Replaces named keywords of a validator for one check and restores them.
class TempAttrModification {
public:
    // Every member of replacements that names a keyword of the validator
    // replaces it; "anyOf" is set to null.
    TempAttrModification(AdvancedPara& target, const Value& replacements);
    ~TempAttrModification();
    TempAttrModification(const TempAttrModification&) = delete;
    TempAttrModification& operator=(const TempAttrModification&) = delete;

private:
    AdvancedPara& target_;
    std::vector<std::pair<std::string, Value>> saved_;
};

class TypeString : public AdvancedPara {
public:
    TypeString(const Value& schema, bool patchOrPostMethod);
    std::optional<SchemaExcept> validate(const Value& instance) override;
};

class TypeNumber : public AdvancedPara {
public:
    TypeNumber(const Value& schema, bool patchOrPostMethod);
    std::optional<SchemaExcept> validate(const Value& instance) override;

protected:
    virtual bool isOfType(const Value& instance) const;
    virtual std::string_view typeName() const { return "number"; }
};

class TypeInteger : public TypeNumber {
public:
    using TypeNumber::TypeNumber;

protected:
    bool isOfType(const Value& instance) const override;
    std::string_view typeName() const override { return "integer"; }
};

class TypeBoolean : public BasicPara {
public:
    using BasicPara::BasicPara;
    std::optional<SchemaExcept> validate(const Value& instance) override;
};

class TypeNull : public BasicPara {
public:
    using BasicPara::BasicPara;
    std::optional<SchemaExcept> validate(const Value& instance) override;
};

using Validators = std::vector<std::unique_ptr<BasicPara>>;

class TypeArray : public BasicPara {
public:
    TypeArray(const Value& schema, bool patchOrPostMethod);
    std::optional<SchemaExcept> validate(const Value& instance) override;

private:
    Validators items_;
};

class TypeObject : public BasicPara {
public:
    TypeObject(const Value& schema, bool patchOrPostMethod);
    std::optional<SchemaExcept> validate(const Value& instance) override;

private:
    std::optional<SchemaExcept> checkRequiredAndAdditional(const Value& instance) const;

    // Per declared property (schema order); empty for one without "type".
    std::vector<std::pair<std::string, Validators>> properties_;
    std::vector<std::string> required_;
    bool additionalAllowed_ = false;
    std::optional<std::string> namePattern_;
};

struct TypeFactory {
    using Maker = std::function<std::unique_ptr<BasicPara>(const Value&, bool)>;
    // Type name to validator class.
    static const std::map<std::string, Maker, std::less<>>& TYPE_CLASS_MAPPING();

    // One validator per type the schema names (after its top "$ref"); none
    // for an empty schema, a pointer that leads nowhere or no "type". Throws
    // SchemaRuleError for a schema that breaks the rules.
    static Validators createTypeObj(const Value& schema, bool patchOrPostMethod);
    // What the schema's "$ref" ("#/a/b") selects, looked up from the schema
    // itself; the schema unchanged without a "#" pointer; null when a name
    // is missing.
    static Value redefineSchema(const Value& schema);
};

struct SchemaValidator {
    // True when one of the schema's type validators accepts the instance (or
    // the schema names no type). Throws SchemaRuleError when the schema breaks
    // the rules outside a member's or element's check.
    static bool executeSchema(const Value& schema, const Value& instance, bool patchOrPostMethod = false);
    // The same against the part of the schema the pointer selects; a schema
    // without validators refuses everything.
    static bool executePartialSchema(const Value& schema, const Value& instance,
                                     const std::optional<std::string>& jsonPointer = std::nullopt,
                                     bool patchOrPostMethod = false);
};

}  // namespace kelo
