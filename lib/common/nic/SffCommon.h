// What the optical-module models of Ethernet, Fibre Channel and InfiniBand
// ports share: the attribute names (also the keys of the replies and of the
// cached module dictionaries), the base module and diagnostic records with
// their reset rules, and the extended compliance-code table with the
// nearest-speed rule that picks one name when a code stands for several.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct SffAttr {
    static constexpr std::string_view NIC_NAME = "NICName";
    static constexpr std::string_view IS_SFF_EXIST = "IsSffExist";
    static constexpr std::string_view DRIVER_NAME = "DriverName";
    static constexpr std::string_view VENDOR_NAME = "VendorName";
    static constexpr std::string_view PART_NUMBER = "PartNumber";
    static constexpr std::string_view SERIAL_NUMBER = "SerialNumber";
    static constexpr std::string_view MANUFACTURE_DATE = "ManufactureDate";
    static constexpr std::string_view TRANSCEIVER_TYPE = "TransceiverType";
    static constexpr std::string_view WAVE_LENGTH = "Wavelength";
    static constexpr std::string_view MEDIUM_MODE = "MediumMode";
    static constexpr std::string_view ITEM = "Item";
    static constexpr std::string_view TYPE = "type";
    static constexpr std::string_view SPEED = "speed";
    static constexpr std::string_view TYPE_MATCH = "TypeMatch";
    static constexpr std::string_view SPEED_MATCH = "SpeedMatch";
    static constexpr std::string_view CHANNEL_NUM = "ChannelNum";
    static constexpr std::string_view DIAGNOSTIC_STATUS = "DiagnosticStatus";
    static constexpr std::string_view DIAGNOSTIC_INFO = "DiagnosticInfo";
    static constexpr std::string_view TEMP_CURRENT_CELSIUS = "TempCurrentCelsius";
    static constexpr std::string_view VCC_CURRENT_VOLTS = "VccCurrentVolts";
    static constexpr std::string_view TX_BIAS_CURRENT_MILLIAMPERE = "TxBiasCurrentMilliampere";
    static constexpr std::string_view TX_POWER_CURRENT_MILLIWATT = "TxPowerCurrentMilliwatt";
    static constexpr std::string_view RX_POWER_CURRENT_MILLIWATT = "RxPowerCurrentMilliwatt";
    // The key of the kept native record; never a key of a reply's content.
    static constexpr std::string_view SFF_DIAGNOSTIC_INFO = "sffDiagnosticInfo";

    // The five current-value keys, and the twenty threshold keys by quantity
    // (temperature, voltage, bias, transmit power, receive power), each in
    // the order high alarm, low alarm, high warning, low warning.
    static const std::array<std::string_view, 5>& currentKeys();
    static const std::array<std::array<std::string, 4>, 5>& thresholdKeys();
};

// The base module record.
struct Sff {
    // The public attributes with their initial values, in reply order.
    static Value initialAttributes();
    // Re-initialisation: every public attribute but "IsSffExist" back to
    // its initial value.
    static void reset(Value& bag);
};

// The base diagnostic record.
struct Diag {
    static Value initialAttributes();
    static void reset(Value& bag);
    static void setDiagValueNone(Value& bag);
    static void setDiagThresNone(Value& bag);
};

struct SffCommon {
    struct Transceivers {
        std::vector<int64_t> speeds;  // Mb/s, ascending
        std::vector<std::string> names;
    };
    // Key: the extended compliance code of the module.
    static const std::map<int64_t, Transceivers>& transceiverTypeDict();
};

// The index of the speed nearest to speed in the ascending list (equal
// distances choose the lower); 0 for an empty list.
size_t filterTransceiverType(const std::vector<int64_t>& speeds, int64_t speed);

}  // namespace kelo
