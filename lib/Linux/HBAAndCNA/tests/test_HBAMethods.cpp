// The text forms of the HBA port models: WWNs, link speed, port state and
// the firmware version in a symbolic name.
#include "lib/common/HBAAndCNA/HBAMethods.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

// The conversion drops a leading 0x, turns the digits to upper case and puts a colon after each
// pair. An odd length leaves a single digit at the end, so ABCDE gives AB:CD:E. A name made up of
// zeros or of f digits alone counts as none, whatever its length.
TEST(HBAMethods, WWNForms) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"0x2000000c297aa5d1", "20:00:00:0C:29:7A:A5:D1"},
        {"2000000C297AA5D1", "20:00:00:0C:29:7A:A5:D1"},
        {"ABCDE", "AB:CD:E"},
        {"0x1", "1"},
        {"0x0", std::nullopt},
        {"0xffffffffffffffff", std::nullopt},
        {"0000", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(HBAMethodsClass::handleWWN(in), out) << in.value_or("none");
}

TEST(HBAMethods, LinkSpeedAndState) {
    const std::pair<std::optional<std::string>, int64_t> speeds[] = {
        {"16 Gbit", 16}, {"unknown", 0}, {"Unknown", 0}, {"", 0}, {std::nullopt, 0}, {"8.5 Gbit", 0}};
    // Only a whole number is accepted: "16 Gbit" gives 16, while "8.5 Gbit" gives 0 and not 8.
    for (const auto& [in, out] : speeds) EXPECT_EQ(HBAMethodsClass::handleLinkSpeed(in), out) << in.value_or("none");
    const std::pair<std::optional<std::string>, std::string> states[] = {
        {"Online", "Online"}, {"operational", "Online"}, {"Link Down", "LinkDown"},
        {"Unknown", ""},      {std::nullopt, ""},        {"Blocked", "Blocked"}};
    // Known states are mapped, so "operational" reads as Online and "Link Down" loses its blank.
    // Unknown or missing gives empty text, and another state such as "Blocked" passes unchanged.
    for (const auto& [in, out] : states) EXPECT_EQ(HBAMethodsClass::handStatus(in), out) << in.value_or("none");
}

TEST(HBAMethods, FirmwareFromSymbolicName) {
    // The table leads from a vendor id to its maker, and the maker decides how the symbolic name
    // is cut.
    const Value makers = {{"Emulex", {"0x10df"}}, {"QLogic", {"0x1077"}}, {"Intel", {"0x8086"}}};
    struct Case {
        const char* name;
        const char* vendor;
        std::optional<std::string> model;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"QLE2692 FW:v8.07.00 DVR:v10.02.00.106-k", "0x1077", "QLE2692", "8.07.00"},
        {"Emulex LPe32002-M2 FV12.8.351.49 DV12.8.0.10", "0x10df", "LPe32002-M2", "12.8.351.49 DV12.8.0.10"},
        {"X FW_RELEASE: 3.1 FW:v1.0 x", "0x8086", std::nullopt, "3.1 FW:v1.0 x"},
        {"QLE2692", "0x1077", std::nullopt, std::nullopt},
        {"", "0x1077", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // QLogic's version ends at the next blank, while the Emulex and Intel forms take the rest
        // of the text. In the Intel row the later "FW:v1.0" therefore stays part of the version.
        // Without a version no model is given either, as the bare "QLE2692" shows.
        const auto fw = HBAMethodsClass::handleFirmware(c.name, c.vendor, makers);
        EXPECT_EQ(fw.model, c.model) << c.name;
        EXPECT_EQ(fw.version, c.version) << c.name;
    }
}

}  // namespace
}  // namespace kelo
