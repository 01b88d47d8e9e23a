// What the drive collector reads of a SMART report text: the SAS values by
// their labels, the SATA attribute table, the maker's log page 0xCF table,
// and, for the temperature sweeps, the temperature and media type.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo::SmartText {

// The record key of the media wear-out (100 minus the normalised value of
// attribute 233); a private key of the record.
inline constexpr std::string_view MEDIA_WEAROUT = "MediaWearout";
inline constexpr std::string_view CF_PAGE = "0xCF";
inline constexpr std::string_view CF_SECTION = "Tovane Defined SMART Attributes of 0xCF Log:";
inline constexpr int64_t CF_LOG_PAGE = 207;

// {record key: value} for every row of the SAS label table.
Value parseSAS(std::string_view text);

// {record key: value}: AttributeRevisionNumber and AttributeItemList (null
// without the table header), and with the table AttributesItemsNumeber and
// whatever rows 9, 190, 194 and 233 give (HoursOfPoweredUp, DriveTemperature,
// MEDIA_WEAROUT).
Value parseSATA(std::string_view text);
// Whether the text carries the 0xCF section.
bool hasCfSection(std::string_view text);

// {record key: value} of the 0xCF table: the item list (null without the
// revision line) and with it the revision text and the item count; 207 is
// added to logPages (TovaneSpecificLogPages) when the table is there.
Value parseCF(std::string_view text, const Value& logPages);

// The drive temperature the sweeps read, or none.
std::optional<int64_t> temperature(std::string_view text);
// "SSD" or "HDD".
std::string mediaType(std::string_view text);

}  // namespace kelo::SmartText
