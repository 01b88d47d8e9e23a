// A virtual disk behind the kernel's SCSI generic interface: one JSON
// fixture per drive (a SAS disk answering SCSI, or a SATA disk behind a
// SCSI/ATA translator), answering one SG_IO request header at a time, with
// per-command injections and a command log. The fixture is the drive file
// itself, so every process that opens it (the test, its children, smartctl
// with the interposer preloaded) sees the same drive.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <scsi/sg.h>

namespace kelo::vdrive {


class VirtualDrive {
public:
    // None when the text is not a drive fixture (a JSON object with the
    // member "vdrive").
    static std::optional<VirtualDrive> parse(const std::string& text);

    // Answers the request as the kernel would: fills the data-in buffer, the
    // status fields and the sense buffer of the header. Returns the ioctl's
    // result (-1 with errno set for an injected ioctl failure).
    int answer(sg_io_hdr_t& header) const;

    // The drive's IDENTIFY DEVICE data (SATA drives).
    std::vector<uint8_t> identify() const;

private:
    struct Reply {
        std::vector<uint8_t> data;     // device to host
        std::vector<uint8_t> sense;    // non-empty: CHECK CONDITION
    };

    Reply scsi(const std::vector<uint8_t>& cdb, size_t transferLength) const;
    Reply sat(const std::vector<uint8_t>& cdb, size_t transferLength, int direction) const;
    Reply ata(uint8_t command, uint8_t features, uint8_t count, uint8_t lbaLow, bool checkCondition) const;
    Reply satInquiry(const std::vector<uint8_t>& cdb) const;
    Reply inquiry(const std::vector<uint8_t>& cdb) const;
    Reply capacity(bool sixteen) const;
    Reply logSense(const std::vector<uint8_t>& cdb) const;
    Reply modeSense(const std::vector<uint8_t>& cdb) const;
    Reply readDefect(const std::vector<uint8_t>& cdb) const;

    Reply refuse(uint8_t key, uint8_t asc, uint8_t ascq) const;
    Reply ataRegisters(uint8_t status, uint8_t error, uint8_t count, uint8_t lbaLow, uint8_t lbaMid,
                       uint8_t lbaHigh, uint8_t senseKey) const;
    std::vector<uint8_t> smartValues() const;
    std::vector<uint8_t> smartThresholds() const;
    std::vector<uint8_t> selfTestLog() const;
    std::vector<uint8_t> sctStatus() const;
    std::vector<uint8_t> logDirectory() const;
    bool smartFailing() const;
    uint64_t blocks() const;
    uint32_t blockSize() const;
    bool option(const char* name, bool otherwise) const;
    void log(const sg_io_hdr_t& header, const std::string& outcome) const;

    nlohmann::json fixture_;
};

// Hex text ("12 00 ab", blanks optional) to bytes; an odd digit is dropped.
std::vector<uint8_t> fromHex(const std::string& text);
std::string toHex(const uint8_t* bytes, size_t count);

}  // namespace kelo::vdrive
