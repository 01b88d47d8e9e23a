// Value and text helpers of the agent: reply objects, conversions, hex,
// bits, divisions, percentages, key/value text of tool output, sorting.
// Callers reach them as CommonMethods members; rooms below files use this
// part alone.
#pragma once

#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

struct CommonValueMethods {
    static constexpr int OK = 200;
    static constexpr int ERROR = 400;
    static constexpr int UNAUTHORIZED_ERROR = 401;
    static constexpr int NOT_EXIST = 404;
    static constexpr int INTERNAL_ERROR = 500;
    static constexpr int INSUFFICIENT_STORAGE = 507;
    // The cause every writer names when the file system had no room for a write.
    static constexpr std::string_view WRITE_SPACE_SHORT_MSG =
        "The remaining drive space is insufficient for writing process.";
    static constexpr int IGNORE_ERROR = 800;


    // A reply object {"status": status, "message": message}.
    static Value getJsonError(int64_t status, Value message);

    // Turns a result pair (or whatever an operation returned) into a reply
    // object. Only 404 and 440 pass through; every other failure code becomes
    // 400, while 0 and 200 keep defaultStatus.
    static Value getJsonErrorByArray(const Value& result, int64_t defaultStatus = OK);
    static Value getJsonErrorByArray(const ResultPair& result, int64_t defaultStatus = OK) {
        return getJsonErrorByArray(result.toValue(), defaultStatus);
    }

    // The value's text with tabs and line breaks turned into blanks.
    static std::string replaceBlank(const Value& value);


    // --- Tool output and conversions ---------------------------------------
    using Bytes = std::vector<std::uint8_t>;

    static std::optional<std::string> getValueByKey(const std::optional<std::string>& text,
                                                    const std::optional<std::string>& key1,
                                                    const std::optional<std::string>& key2 = std::nullopt,
                                                    bool lastMatch = false, bool isFind = false);
    static std::optional<std::string> parseKeyColonValue(const std::optional<std::string>& text,
                                                         const std::string& key);
    // Throws InvalidValueError for a bad "0x" text.
    static Value getIntValuefromStr(const Value& value);
    static Value getFloatValuefromStr(const Value& value);
    static std::optional<std::string> arrayToStr(const std::vector<int64_t>& values);
    static std::vector<int64_t> strToarray(std::string_view text);
    static std::string getHexString(const std::optional<Bytes>& bytes);
    // The same for bytes held as text (file contents, archives).
    static std::string getHexString(std::string_view bytes);
    static std::string changeToStr(const Value& value);
    static std::string changeToStr(const Bytes& bytes);
    static std::optional<Bytes> changeToBytes(const Value& value);
    static Value changeUnicodeToStr(const Value& value);
    // Throws InvalidValueError for bytes that are not of codeType.
    static std::string changeUnicodeToStr(const Bytes& bytes, std::string_view codeType = "UTF-8");
    static std::string changeValueToStr(const Value& value);
    // Throws InvalidTypeError unless both are texts.
    static std::string removePrefix(const Value& text, const Value& prefix);
    static std::pair<std::string, std::string> getIPandPort(std::string_view address);
    // Throws InvalidValueError for a text that is not dotted IPv4.
    static int64_t getBinIP(std::string_view dottedIPv4);
    static std::vector<std::string> getSpecialFile(const std::vector<std::string>& names, std::string_view pattern,
                                                   const std::optional<std::vector<std::string>>& baseList = std::nullopt);
    // --- Numbers, bits and collections -------------------------------------
    static int64_t getBit(int position);
    static int64_t SetBit(int64_t value, int position, int64_t bitValue);
    // Throws InvalidValueError for values that are not whole numbers.
    static int64_t ceilDivision(const Value& dividend, const Value& divisor);
    static std::optional<double> calcPercent(const Value& dividend, const Value& divisor, int precision = 2);
    static Value convertdBmToMw(const Value& dBm);
    static Value stripSizeDDF2KB(const Value& code);
    // "/dev/sd" and the kernel's letters: a … z, aa … zz, aaa …. Throws
    // InvalidTypeError for negative or non-integer numbers.
    static std::string num2driveLetter(const Value& num);
    static void popNotExistItems(Value& mapping, const std::vector<std::string>& keys);
    static void listSort(Value& list);
    // The public attributes of a collector's attribute bag: no "_local_",
    // "__local__" or "items" members, the vendor prefix "OEM_Tovane_" cut.
    static Value getJsonInfo(const Value& attributes);

    // --- Documents and offsets ---------------------------------------------
    // True when the message should be logged now (first time, or hiddenSeconds
    // after it was last logged); the caller owns store.
    static bool isNeedWriteLog(const std::string& message, Value& store, double hiddenSeconds = 3600,
                               const Clock& clock = Clock::real());
    // Inlines every reference (a member named key) of sub found in document.
    // Throws KeloException for a reference that leads back into itself.
    static void replaceContentInfo(Value& document, Value& sub, std::string_view key);
    static Value getPointerContent(const Value& document, std::string_view pointer);

    // Offsets 0, step, 2·step, … as four little-endian bytes each.
    class OffsetList {
    public:
        std::array<std::uint8_t, 4> next();

    private:
        friend struct CommonValueMethods;
        explicit OffsetList(uint64_t step) : step_(step) {}
        uint64_t step_;
        uint64_t offset_ = 0;
    };
    // Throws InvalidTypeError("offset must be an integer") or
    // InvalidValueError("offset must be greater than 0").
    static OffsetList getOffsetList(const Value& step);
    static Value convertSilkListToDict(const Value& silkList);
};

}  // namespace kelo
