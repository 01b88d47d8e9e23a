/*
 * Normalises text reported for host bus adapter ports and sorts PCI functions into FC, FCoE or
 * error. The text handlers keep no state, and an absent optional input gives them no value, 0 or
 * an empty text. The two BDF lists are process-wide and handed out by reference, so whoever uses
 * them must hold bdfListMutex meanwhile, as resetForTest does. classify reads only its arguments
 * and does not touch the lists.
 */
#include "lib/common/HBAAndCNA/HBAMethods.h"

#include "lib/common/BaseLibManage/TextParts.h"

#include <algorithm>

namespace kelo {

namespace {

// Ids are compared without regard to case, and entries that are not texts are skipped. A table
// that is no object, or a maker without a list, counts as not listed.
bool listsVendor(const Value& manufacturers, const char* maker, const std::string& vendorID) {
    if (!manufacturers.is_object()) return false;
    const auto it = manufacturers.find(maker);
    if (it == manufacturers.end() || !it->is_array()) return false;
    const std::string id = text::lower(vendorID);
    return std::any_of(it->begin(), it->end(),
                       [&](const Value& v) { return v.is_string() && text::lower(v.get<std::string>()) == id; });
}

// The text after the marker's last occurrence on the first line holding it.
std::optional<std::string> afterMarker(const std::string& text, const std::string& marker) {
    // Later lines are ignored once a line holds the marker. With marker "FV", the line "FV1 FV2"
    // gives "2".
    for (const std::string& line : text::lines(text)) {
        const size_t at = line.rfind(marker);
        if (at != std::string::npos) return text::strip(std::string_view(line).substr(at + marker.size()));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> HBAMethodsClass::handleWWN(const std::optional<std::string>& wwn) {
    if (!wwn) return std::nullopt;
    std::string upper = text::upper(text::strip(*wwn));
    // Upper-casing came first, so this one test removes both "0x" and "0X". "0x10000000c9abcdef"
    // ends as "10:00:00:00:C9:AB:CD:EF".
    if (upper.rfind("0X", 0) == 0) upper.erase(0, 2);
    // An empty text also has no character other than '0', so blank input or a bare "0x" gives none
    // as well.
    const bool zeros = upper.find_first_not_of('0') == std::string::npos;
    const bool effs = upper.find_first_not_of('F') == std::string::npos;
    if (zeros || effs) return std::nullopt;
    return handleStr(upper);
}

// Texts of one or two characters need no colon and come back as they are. With an odd length the
// last group is a single character: "ABC" becomes "AB:C".
std::string HBAMethodsClass::handleStr(const std::string& text) {
    if (text.size() < 3) return text;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!out.empty()) out += ':';
        out += text.substr(i, 2);
    }
    return out;
}

int64_t HBAMethodsClass::handleLinkSpeed(const std::optional<std::string>& speed) {
    if (!speed) return 0;
    const auto words = text::fields(*speed);
    if (words.empty() || text::lower(words[0]) == "unknown") return 0;
    const std::string& first = words[0];
    // 18 digits always fit into int64_t, so stoll cannot overflow. A sign, a decimal point or an
    // attached unit such as "16Gb" gives 0.
    if (first.size() > 18 || first.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoll(first);
}

HBAMethodsClass::Firmware HBAMethodsClass::handleFirmware(const std::string& symbolicName,
                                                          const std::string& vendorID, const Value& manufacturers) {
    Firmware fw;
    // The markers are tried in rising priority: FV replaces a version found by "FW:v", and
    // "FW_RELEASE:" replaces both. Only the "FW:v" form is cut at the first blank; the others keep
    // the rest of the line.
    if (auto v = afterMarker(symbolicName, "FW:v")) {
        const size_t blank = v->find(' ');
        fw.version = blank == std::string::npos ? *v : v->substr(0, blank);
    }
    if (auto v = afterMarker(symbolicName, "FV")) fw.version = *v;
    if (auto v = afterMarker(symbolicName, "FW_RELEASE:")) fw.version = *v;
    const auto words = text::fields(symbolicName);
    // Guards words[1] and applies to both makers, so a name of a single word yields no model.
    if (words.size() >= 2) {
        if (listsVendor(manufacturers, "Emulex", vendorID))
            fw.model = words[1];
        else if (listsVendor(manufacturers, "QLogic", vendorID))
            fw.model = words[0];
    }
    return fw;
}

std::string HBAMethodsClass::handStatus(const std::optional<std::string>& state) {
    if (!state) return {};
    std::string squeezed;
    for (char c : *state)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') squeezed += c;
    // Blanks are gone by now, so "Link Down" and "linkdown" compare equal. A state not recognised
    // below is returned as it came, with its own blanks and case.
    const std::string lower = text::lower(squeezed);
    if (lower == "online" || lower == "operational") return "Online";
    if (lower == "linkdown") return "LinkDown";
    if (lower == "unknown") return {};
    return *state;
}

std::mutex& FCoEClassification::bdfListMutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& FCoEClassification::fcBdfList() {
    static std::vector<std::string> list;
    return list;
}
std::vector<std::string>& FCoEClassification::fcoeBdfList() {
    static std::vector<std::string> list;
    return list;
}

FCoEClassification::Resource FCoEClassification::classify(const std::optional<std::string>& vendorID,
                                                          const std::optional<std::string>& deviceID,
                                                          const std::string& description, const Value& chipTable) {
    // Comes before the description test, so a function without both ids is an error even when its
    // description says FCoE.
    if (!vendorID || !deviceID || vendorID->empty() || deviceID->empty()) return ERROR_resource;
    if (text::contains(text::lower(description), "fcoe")) return FCoE_resource;
    if (chipTable.is_object()) {
        // The key is built in lower case, "ABCD" and "12EF" giving "abcd_12ef", so only lower-case
        // table keys can be found. The second element of the entry names the kind.
        const auto it = chipTable.find(text::lower(*vendorID + "_" + *deviceID));
        if (it != chipTable.end() && it->is_array() && it->size() >= 2 && (*it)[1].is_string() &&
            text::lower((*it)[1].get<std::string>()) == "fcoe")
            return FCoE_resource;
    }
    // FC is also the answer when the chip table is no object or has no entry for this function.
    return FC_resource;
}

void FCoEClassification::resetForTest() {
    std::lock_guard lock(bdfListMutex());
    fcBdfList().clear();
    fcoeBdfList().clear();
}

}  // namespace kelo
