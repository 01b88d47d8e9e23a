// The steps of a drive's SMART log collection that shape its commands: the
// CDB from the rule text, the allocation lengths read from and written into
// it, the response's own length, and the drive checks of a rule.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::smartlog {

// "12,0x00,ff" as bytes; throws KeloException for a part that is no byte.
std::vector<uint8_t> constructCDB(const std::string& cdbStr);
// The big-endian number at the indexes times unit; 0 when an index lies at
// or past the end.
uint64_t getSasBufLenFromCmd(const std::vector<uint8_t>& cdb, const std::vector<int64_t>& lenIndex, uint64_t unit);
// Every index between 0 and the returned length, both included.
bool verifyIndexList(const std::vector<int64_t>& indexes, int64_t length);
// The big-endian number at the response indexes (0 for an index at or past
// length) times unit.
uint64_t respLength(const uint8_t* buf, int64_t length, const std::vector<int64_t>& indexes, uint64_t unit);
// length / unit stored big-endian at the indexes, lowest byte at the last;
// throws for an index outside the CDB.
void setCmdLenByResp(std::vector<uint8_t>& cdb, uint64_t length, uint64_t unit, const std::vector<int64_t>& lenIndex);
// The CDB bytes at the listed indexes set to the listed values (both lists
// hexadecimal); throws for an index outside the CDB or a bad value.
void reformatCDB(std::vector<uint8_t>& cdb, const std::string& transIndex, const std::string& transValue);
// A rule's allowed text holds the drive's, case ignored; an absent rule text
// allows every drive, an absent drive text fits no rule that names one.
bool allowedBy(const Value& allowed, const std::optional<std::string>& driveText);
// A slot label or item name that may name one entry of the log directory:
// 1 to 64 characters, no "/" or control character, not "." or "..".
bool isEntryName(std::string_view name);

}  // namespace kelo::smartlog
