/*
 * Supplies the key lists, blank records and compliance-code table behind the optical-module
 * attributes. The key lists and the code table are built on first use and then handed out by
 * reference. The blank records come from the key lists, so a key added there is also cleared by
 * the diagnostic reset. A module name takes two steps: a code selects an entry of the table, and
 * the nearest-speed function gives the index that serves both the speeds and the names of that
 * entry.
 */
#include "lib/common/nic/SffCommon.h"

#include <algorithm>

namespace kelo {

// The quantities stand in the same order as the rows of thresholdKeys: temperature, voltage, bias,
// transmit power, receive power. Index 3 therefore means transmit power in both lists, and a
// change of order has to be made in both.
const std::array<std::string_view, 5>& SffAttr::currentKeys() {
    static const std::array<std::string_view, 5> keys{TEMP_CURRENT_CELSIUS, VCC_CURRENT_VOLTS,
                                                      TX_BIAS_CURRENT_MILLIAMPERE, TX_POWER_CURRENT_MILLIWATT,
                                                      RX_POWER_CURRENT_MILLIWATT};
    return keys;
}

// The twenty names are joined once, on the first call, and the returned reference stays valid
// because the array is static. Row 0, column 0 gives "Temp" + "HighAlarm" + "Celsius" =
// "TempHighAlarmCelsius"; row 4, column 3 gives "RxPowerLowWarnMilliwatt".
const std::array<std::array<std::string, 4>, 5>& SffAttr::thresholdKeys() {
    static const std::array<std::array<std::string, 4>, 5> keys = [] {
        // Name and unit are kept apart because the level goes between them in the finished key.
        const std::array<std::pair<std::string, std::string>, 5> quantities{{{"Temp", "Celsius"},
                                                                             {"Vcc", "Volts"},
                                                                             {"TxBias", "Milliampere"},
                                                                             {"TxPower", "Milliwatt"},
                                                                             {"RxPower", "Milliwatt"}}};
        // The position here is the column of the result, so a caller that indexes by level depends
        // on this order.
        const std::array<std::string, 4> levels{"HighAlarm", "LowAlarm", "HighWarn", "LowWarn"};
        std::array<std::array<std::string, 4>, 5> out;
        for (size_t q = 0; q < quantities.size(); ++q)
            for (size_t l = 0; l < levels.size(); ++l)
                out[q][l] = quantities[q].first + levels[l] + quantities[q].second;
        return out;
    }();
    return keys;
}

// Each key is present from the start with a null value, so an attribute not yet read shows as null
// instead of being absent. The key of the native record is in the list too, which is why a reset
// also drops that record.
Value Sff::initialAttributes() {
    Value bag = Value::object();
    for (std::string_view key :
         {SffAttr::NIC_NAME, SffAttr::DRIVER_NAME, SffAttr::IS_SFF_EXIST, SffAttr::VENDOR_NAME, SffAttr::PART_NUMBER,
          SffAttr::SERIAL_NUMBER, SffAttr::MANUFACTURE_DATE, SffAttr::TRANSCEIVER_TYPE, SffAttr::WAVE_LENGTH,
          SffAttr::MEDIUM_MODE, SffAttr::ITEM, SffAttr::TYPE, SffAttr::SPEED, SffAttr::TYPE_MATCH, SffAttr::SPEED_MATCH,
          SffAttr::CHANNEL_NUM, SffAttr::DIAGNOSTIC_STATUS, SffAttr::SFF_DIAGNOSTIC_INFO})
        bag[std::string(key)] = nullptr;
    return bag;
}

// Overwrites key by key instead of replacing the bag, so keys outside the initial set survive a
// reset. A caller that adds its own keys has to clear them itself.
void Sff::reset(Value& bag) {
    // This has to be read before the loop, which sets the same key to null. A bag without the key
    // gets the default value.
    const Value exist = bag.value(std::string(SffAttr::IS_SFF_EXIST), Value());
    // A named variable keeps the record alive for as long as the loop walks its items.
    const Value initial = initialAttributes();
    for (auto& [name, value] : initial.items()) bag[name] = value;
    bag[std::string(SffAttr::IS_SFF_EXIST)] = exist;
}

// The record has 29 keys: four that identify the port and module, five current values and twenty
// thresholds, all null.
Value Diag::initialAttributes() {
    Value bag = Value::object();
    for (std::string_view key : {SffAttr::NIC_NAME, SffAttr::DRIVER_NAME, SffAttr::CHANNEL_NUM, SffAttr::IS_SFF_EXIST})
        bag[std::string(key)] = nullptr;
    setDiagValueNone(bag);
    setDiagThresNone(bag);
    return bag;
}

// Follows the same pattern as Sff::reset: module presence is saved, the initial record is written
// over the bag and presence is put back. The current values and thresholds are part of that
// initial record, so no separate clearing is needed.
void Diag::reset(Value& bag) {
    const Value exist = bag.value(std::string(SffAttr::IS_SFF_EXIST), Value());
    const Value initial = initialAttributes();
    for (auto& [name, value] : initial.items()) bag[name] = value;
    bag[std::string(SffAttr::IS_SFF_EXIST)] = exist;
}

// Clears the five readings alone; thresholds and identity stay. It serves a bag under construction
// as well as one in use, since assignment creates a missing key.
void Diag::setDiagValueNone(Value& bag) {
    for (std::string_view key : SffAttr::currentKeys()) bag[std::string(key)] = nullptr;
}

// Counterpart for the twenty limits, leaving the current readings as they are.
void Diag::setDiagThresNone(Value& bag) {
    for (const auto& quantity : SffAttr::thresholdKeys())
        for (const std::string& key : quantity) bag[key] = nullptr;
}

// Speeds and names run in parallel: names[i] belongs to speeds[i], so both lists of an entry need
// the same length. Code 11 at index 1 is 50000 and "50GBASE-CR2". Speeds must ascend because
// filterTransceiverType searches them by bisection. The codes have gaps, such as 9 and 10, so a
// lookup must allow for no entry.
const std::map<int64_t, SffCommon::Transceivers>& SffCommon::transceiverTypeDict() {
    static const std::map<int64_t, Transceivers> table{
        {1, {{25000, 100000}, {"25GAUI C2M AOC", "100G AOC (Active Optical Cable)"}}},
        {2, {{25000, 100000}, {"25GBASE-SR", "100GBASE-SR4"}}},
        {3, {{25000, 100000}, {"25GBASE-LR", "100GBASE-LR4"}}},
        {4, {{25000, 100000}, {"25GBASE-ER", "100GBASE-ER4"}}},
        {5, {{100000}, {"100GBASE-SR10"}}},
        {6, {{100000}, {"100G CWDM4"}}},
        {7, {{100000}, {"100G PSM4 Parallel SMF"}}},
        {8, {{25000, 100000}, {"25GAUI C2M ACC", "100G ACC (Active Copper Cable)"}}},
        {11, {{25000, 50000, 100000}, {"25GBASE-CR CA-25G-L", "50GBASE-CR2", "100GBASE-CR4"}}},
        {12, {{25000, 50000}, {"25GBASE-CR CA-25G-S", "50GBASE-CR2 with BASE-R (Clause 74 Fire code) FEC"}}},
        {13, {{25000, 50000}, {"25GBASE-CR CA-25G-N", "50GBASE-CR2 with no FEC"}}},
        {16, {{40000}, {"40GBASE-ER4"}}},
        {17, {{40000}, {"4X10GBASE-SR"}}},
        {18, {{40000}, {"40G PSM4 Parallel SMF"}}},
        {23, {{100000}, {"100G CLR4"}}},
        {24, {{25000, 100000}, {"25GAUI C2M AOC", "100G AOC"}}},
        {25, {{25000, 100000}, {"25GAUI C2M ACC", "100G ACC"}}},
        {26, {{100000}, {"100GE-DWDM2"}}},
        {27, {{100000}, {"100G 1550nm WDM (4 wavelengths)"}}},
        {28, {{10000}, {"10GBASE-T Short Reach (30 meters)"}}},
        {31, {{40000}, {"40G SWDM4"}}},
        {32, {{100000}, {"100G SWDM4"}}},
        {33, {{100000}, {"100G PAM4 BiDi"}}},
        {37, {{100000}, {"100GBASE-DR (Clause 140), CAUI-4 (no FEC)"}}},
        {38, {{100000}, {"100GBASE-FR1 (Clause 140), CAUI-4 (no FEC)"}}},
        {39, {{100000}, {"100GBASE-LR1 (Clause 140), CAUI-4 (no FEC)"}}},
        {40, {{100000}, {"100GBASE-SR (P802.3db, Clause 167), CAUI-4 (no FEC)"}}},
        {41, {{100000, 200000, 400000}, {"100GBASE-SR", "200GBASE-SR2", "400GBASE-SR4 (P802.3db, Clause 167)"}}},
        {42, {{100000}, {"100GBASE-FR1 (P802.3cu, Clause 140)"}}},
        {43, {{100000}, {"100GBASE-LR1 (P802.3cu, Clause 140)"}}},
        {44, {{100000}, {"100G-LR1-20 MSA, CAUI-4 (no FEC)"}}},
        {45, {{100000}, {"100G-ER1-30 MSA, CAUI-4 (no FEC)"}}},
        {46, {{100000}, {"100G-ER1-40 MSA, CAUI-4 (no FEC)"}}},
        {47, {{100000}, {"100G-LR1-20 MSA"}}},
        {48, {{50000, 100000, 200000}, {"50GAUI", "100GAUI-2", "200GAUI-4 C2M"}}},
        {49, {{50000, 100000, 200000}, {"50GAUI", "100GAUI-2", "200GAUI-4 C2M"}}},
        {50, {{50000, 100000, 200000}, {"50GAUI", "100GAUI-2", "200GAUI-4 C2M"}}},
        {51, {{50000, 100000, 200000}, {"50GAUI", "100GAUI-2", "200GAUI-4 C2M"}}},
        {52, {{100000}, {"100G-ER1-30 MSA"}}},
        {53, {{100000}, {"100G-ER1-40 MSA"}}},
        {54, {{100000, 200000, 400000}, {"100GBASE-VR", "200GBASE-VR2", "400GBASE-VR4"}}},
        {55, {{10000}, {"10GBASE-BR"}}},
        {56, {{25000}, {"25GBASE-BR"}}},
        {57, {{50000}, {"50GBASE-BR"}}},
        {58, {{100000}, {"100GBASE-VR (P802.3db, Clause 167), CAUI-4 (no FEC)"}}},
        {63, {{100000, 200000, 400000}, {"100GBASE-CR1", "200GBASE-CR2", "400GBASE-CR4"}}},
        {64, {{50000, 100000, 200000}, {"50GBASE-CR", "100GBASE-CR2", "200GBASE-CR4"}}},
        {65, {{50000, 100000, 200000}, {"50GBASE-SR", "100GBASE-SR2", "200GBASE-SR4"}}},
        {66, {{50000, 200000}, {"50GBASE-FR", "200GBASE-DR4"}}},
        {67, {{200000}, {"200GBASE-FR4"}}},
        {68, {{200000}, {"200G 1550 nm PSM4"}}},
        {69, {{50000}, {"50GBASE-LR"}}},
        {70, {{200000}, {"200GBASE-LR4"}}},
        {71, {{100000, 400000}, {"100GAUI-1 C2M(Annex 120G)", "400GBASE-DR4 (802.3,Clause 124)"}}},
        {72, {{400000}, {"400GBASE-FR4 (802.3cu, Clause 151)"}}},
        {73, {{400000}, {"400GBASE-LR4-6 (802.3cu, Clause 151)"}}},
        {74, {{50000}, {"50GBASE-ER (IEEE 802.3cn, Clause 139)"}}},
        {75, {{400000}, {"400G-LR4-10"}}},
        {76, {{400000}, {"400GBASE-ZR (802.3cw, Clause 156)"}}},
        {128, {{64000}, {"64GFC"}}},
        {129, {{128000}, {"128GFC"}}},
    };
    return table;
}

// Finds the first speed not below the wanted one and compares it with its lower neighbour. For
// {25000, 50000, 100000} and 40000 that is index 1; the distances are 15000 down and 10000 up, so
// 1 is returned. For 30000 they are 5000 and 20000, so 0 is returned.
size_t filterTransceiverType(const std::vector<int64_t>& speeds, int64_t speed) {
    // Without this exit the size() - 1 below would wrap around for an empty list. The 0 returned
    // is no usable index then, so the caller has to check for emptiness before using it.
    if (speeds.empty()) return 0;
    const size_t i = static_cast<size_t>(std::lower_bound(speeds.begin(), speeds.end(), speed) - speeds.begin());
    // The wanted speed lies above the whole list, so the last entry is nearest: 400000 against
    // {25000, 100000} gives 1.
    if (i == speeds.size()) return speeds.size() - 1;
    // At or below the lowest speed there is no lower neighbour, and speeds[i - 1] would be out of
    // range.
    if (i == 0) return 0;
    // The strict comparison sends a tie to the lower speed: 75000 between 50000 and 100000 is
    // 25000 from both and yields the index of 50000. An exact match has distance 0 above and
    // therefore picks i.
    return speed - speeds[i - 1] > speeds[i] - speed ? i : i - 1;
}

}  // namespace kelo
