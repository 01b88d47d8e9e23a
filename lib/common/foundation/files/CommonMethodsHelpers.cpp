// The helpers that log, read XML, hash or hold locks; the value and
// request helpers they build on live in values.
#include "lib/common/foundation/files/CommonMethods.h"

#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/files/XmlFile.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cerrno>
#include <map>
#include <sys/random.h>

namespace kelo {
namespace {

// Sets text on both paths so that callers can quote the input in an error. A value that is not a
// string passes through as it is. Nullopt means a string that did not parse; it is logged here,
// and both callers then return without changing their target.
std::optional<Value> parseObjectText(const Value& json, std::string& text) {
    if (!json.is_string()) {
        text = toDisplayText(json);
        return json;
    }
    text = json.get<std::string>();
    auto parsed = parseJsonText(text);
    if (!parsed) {
        log::commonLogger().error("%s Json string load failure", text);
        return std::nullopt;
    }
    return parsed;
}

}  // namespace

// Overwrites names that attributes already has and adds none. An unknown name is skipped, or
// throws when throwExcept is set; the names copied before it stay copied.
void CommonMethods::fullJsonToObject(Value& attributes, const Value& json, bool throwExcept) {
    std::string text;
    const auto parsed = parseObjectText(json, text);
    if (!parsed) return;
    // Valid JSON of another kind, such as "[1]", ends here, because the loop below needs names.
    if (!parsed->is_object()) throw InvalidTypeError("Invalid jsonString: " + text);
    for (const auto& [name, value] : parsed->items()) {
        // "_message" is skipped even when attributes has that name, and it does not count as
        // unknown. fullJsonToDict makes no such exception.
        if (name == "_message") continue;
        if (attributes.is_object() && attributes.contains(name)) attributes[name] = value;
        else if (throwExcept) throw KeloException(kelo::format("Invalid parameter: %s.", name));
    }
}

void CommonMethods::fullJsonToDict(Value& target, const Value& json, bool throwExcept) {
    std::string text;
    const auto parsed = parseObjectText(json, text);
    if (!parsed) return;
    if (!parsed->is_object()) throw InvalidTypeError("Invalid jsonString: " + text);
    for (const auto& [name, value] : parsed->items()) {
        if (target.is_object() && target.contains(name)) target[name] = value;
        else if (throwExcept) throw KeloException(kelo::format("Invalid parameter: %s.", name));
    }
}

// Reports through the pair: 1 with a reason, or 0. Exceptions from the parameter check and the
// copy are caught here, so callers test the code and need no try block.
ResultPair CommonMethods::getDictFromRequestData(const Value& requestData, Value* target,
                                                 const std::optional<std::vector<std::string>>& names) {
    if (!isTruthy(requestData)) return {1, "The request data cannot be empty."};
    if (!target) return {1, "Request data is invalid."};
    try {
        Value data = requestData;
        if (data.is_string()) {
            auto parsed = parseJsonText(data.get_ref<const std::string&>());
            if (parsed) data = std::move(*parsed);
        }
        if (names) checkParams(data, *names);
        fullJsonToDict(*target, data, true);
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // The text raised by fullJsonToDict for an unknown name passes through, so the caller
        // learns which name it was. Other errors are reduced to the general message.
        if (text.find("Invalid parameter") != std::string::npos) return {1, text};
        return {1, "Invalid parameter."};
    }
    return {0, "Get dict from requestData successfully."};
}

std::vector<Value> CommonMethods::parseXmlFile(const std::string& path, std::string_view rootNode,
                                               const std::vector<std::string>& subNodes) {
    std::vector<Value> out;
    for (const auto& element : XmlFile::getRootList(path, rootNode)) {
        Value record = Value::object();
        for (const auto& sub : subNodes) {
            const auto text = XmlFile::getNodeValueByName(*element, sub);
            // A missing node becomes a null entry, so each record carries every name in subNodes.
            record[sub] = text ? Value(*text) : Value();
        }
        out.push_back(std::move(record));
    }
    return out;
}

// Divides as doubles, so 7 and 2 give 3.5. Bad operands and a zero divisor are logged and give 0,
// which the caller cannot tell from a real quotient of 0.
double CommonMethods::checkDivision(const Value& dividend, const Value& divisor) {
    if (!dividend.is_number() || !divisor.is_number()) {
        log::commonLogger().error("Error for calculate division of %s and %s", toDisplayText(dividend),
                                  toDisplayText(divisor));
        return 0;
    }
    const double b = divisor.get<double>();
    if (b == 0) {
        log::commonLogger().error("The division should not be 0");
        return 0;
    }
    return dividend.get<double>() / b;
}


void CommonMethods::SharedLock::lock() {
    // mutex_ guards just the flag and is free again once lock() returns; ownership is held_
    // itself. The wait tests the flag again after each wake-up, so a spurious one does no harm.
    std::unique_lock guard(mutex_);
    released_.wait(guard, [this] { return !held_; });
    held_ = true;
}

bool CommonMethods::SharedLock::try_lock() {
    std::lock_guard guard(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
}

void CommonMethods::SharedLock::unlock() {
    {
        // The inner scope frees mutex_ before the notify, so the woken waiter does not block on it
        // at once. One wake-up is enough, since one waiter can take the lock.
        std::lock_guard guard(mutex_);
        held_ = false;
    }
    released_.notify_one();
}

// Entries are never erased, so a returned reference stays good while the registry lives, and the
// same id gives the same lock. registryLock covers the lookup, not the use of the lock.
CommonMethods::SharedLock& CommonMethods::getSharedLock(const std::string& lockId) {
    static std::mutex registryLock;
    static std::map<std::string, std::unique_ptr<SharedLock>> registry;
    std::lock_guard guard(registryLock);
    auto& slot = registry[lockId];
    if (!slot) slot = std::make_unique<SharedLock>();
    return *slot;
}

std::string CommonMethods::generateETag(const Value& value) {
    const std::string printed = toPrintedText(value);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(printed.data()), printed.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        // High half first: 0xAF becomes "af".
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0x0F]);
    }
    // The digest prints as 64 digits, and the tag is the last 16 of them, from the final 8 bytes.
    return hex.substr(hex.size() - 16);
}

bool CommonMethods::sameSecret(std::string_view offered, std::string_view expected) {
    // An empty expected secret matches nothing, not even an empty offer. The sizes must agree
    // before the comparison, which reads the same count from both sides.
    if (expected.empty() || offered.size() != expected.size()) return false;
    return CRYPTO_memcmp(offered.data(), expected.data(), offered.size()) == 0;
}

// length counts random bytes, not hex digits. Zero is accepted and skips the fill loop; a negative
// or non-integer length gives nullopt. Up to ten attempts are made, with a one-second pause
// through clock after each failed one.
std::optional<std::string> CommonMethods::getRandomForLinux(const Value& length, Clock& clock) {
    if (!length.is_number_integer()) return std::nullopt;
    const int64_t n = length.get<int64_t>();
    if (n < 0) return std::nullopt;
    for (int attempt = 0; attempt < 10; ++attempt) {
        Bytes bytes(static_cast<size_t>(n));
        size_t filled = 0;
        bool failed = false;
        while (filled < bytes.size()) {
            // getrandom may return fewer bytes than asked, so the loop continues from filled.
            const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                failed = true;
                break;
            }
            filled += static_cast<size_t>(got);
        }
        if (!failed) return getHexString(bytes);
        log::commonLogger().debug("Get random failed.");
        clock.sleepFor(std::chrono::seconds(1));
    }
    return std::nullopt;
}

}  // namespace kelo
