// Module EEPROM images laid out the way the optical-module library reads
// them, for the ethtool shim, the NIC tool stand-in and the tests. Each
// builder fills one known module; tests change single bytes from there.
//   SFP   A0h at 0-255, A2h at 256-511 (512 bytes)
//   QSFP  lower page 0-127, pages 00h-03h at 128-639 (640; flat: 256)
//   CMIS  lower page 0-127, pages 00h-03h, 10h, 11h at 128-895 (896)
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kelo::optics {

class ModuleImage {
public:
    explicit ModuleImage(size_t size) : bytes_(size, 0) {}

    ModuleImage& set(size_t pos, uint8_t value) {
        bytes_.at(pos) = value;
        return *this;
    }
    ModuleImage& be16(size_t pos, uint16_t value) {
        set(pos, static_cast<uint8_t>(value >> 8));
        return set(pos + 1, static_cast<uint8_t>(value & 0xFF));
    }
    // Text padded with blanks to the field's width, as modules store it.
    ModuleImage& text(size_t pos, size_t width, const std::string& value) {
        for (size_t i = 0; i < width; ++i) set(pos + i, i < value.size() ? static_cast<uint8_t>(value[i]) : ' ');
        return *this;
    }
    // A 14-character item code and its check (one's complement of the sum).
    ModuleImage& item(size_t pos, const std::string& code) {
        uint32_t sum = 0;
        for (size_t i = 0; i < 14; ++i) {
            const uint8_t byte = i < code.size() ? static_cast<uint8_t>(code[i]) : 0;
            set(pos + i, byte);
            sum += byte;
        }
        return be16(pos + 14, static_cast<uint16_t>(~sum & 0xFFFF));
    }

    uint8_t at(size_t pos) const { return bytes_.at(pos); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::string binary() const { return std::string(bytes_.begin(), bytes_.end()); }
    // "xx xx ..." in lower case, as the FC and NIC tool texts carry it.
    std::string hexText() const {
        std::string out;
        char pair[4];
        for (const uint8_t byte : bytes_) {
            std::snprintf(pair, sizeof pair, "%02x ", byte);
            out += pair;
        }
        return out;
    }

private:
    std::vector<uint8_t> bytes_;
};

constexpr size_t SFP_A2 = 256;
constexpr size_t QSFP_PAGE02 = 384;
constexpr size_t QSFP_PAGE03 = 512;
constexpr size_t CMIS_PAGE01 = 256;
constexpr size_t CMIS_PAGE02 = 384;
constexpr size_t CMIS_PAGE03 = 512;
constexpr size_t CMIS_PAGE11 = 768;

// SFP identity, diagnostics (25.5 C, 3.3 V, 6 mA, 0.5 mW out, 0.4 mW in)
// and thresholds common to the optical SFP images.
inline void sfpDiagnostics(ModuleImage& image) {
    image.set(92, 0x68).set(93, 0xF0).set(94, 0x08);
    const size_t a2 = SFP_A2;
    const uint16_t thresholds[20] = {0x5000, 0xF600, 0x4B00, 0xFB00, 36300, 29700, 35000, 31000, 6000, 1000,
                                     5000,   1500,   12589,  1000,   10000, 1259,  10000, 50,    7943,  79};
    for (size_t i = 0; i < 20; ++i) image.be16(a2 + 2 * i, thresholds[i]);
    image.be16(a2 + 96, 0x1980).be16(a2 + 98, 33000).be16(a2 + 100, 3000).be16(a2 + 102, 5000).be16(a2 + 104, 4000);
}

// 10GBASE-SR on multimode fibre, 850 nm.
inline ModuleImage srSfp() {
    ModuleImage image(512);
    image.set(0, 0x03).set(1, 0x04).set(2, 0x07).set(3, 0x10).set(12, 103);
    image.set(16, 8).set(17, 3).set(19, 30);
    image.text(20, 16, "KELO OPTICS").text(40, 16, "SR-10G-850").text(68, 16, "SRSFP0001").text(84, 8, "20261227");
    image.be16(60, 850);
    sfpDiagnostics(image);
    image.item(SFP_A2 + 144, "ITEM-SR-000001");
    return image;
}

// Passive direct-attach copper cable, 25GBASE-CR CA-S, no diagnostics.
inline ModuleImage dacSfp() {
    ModuleImage image(512);
    image.set(0, 0x03).set(1, 0x04).set(2, 0x21).set(8, 0x04).set(12, 0xFF).set(66, 103).set(18, 3);
    image.set(36, 0x0C).set(94, 0x08);
    image.text(20, 16, "KELO CABLES").text(40, 16, "DAC-25G-3M").text(68, 16, "DACSFP0001").text(84, 8, "20261101");
    return image;
}

// 16G Fibre Channel shortwave, with alarm flags set: temperature high
// alarm, receive power low warning, loss of signal.
inline ModuleImage fcSfp16g() {
    ModuleImage image(512);
    image.set(0, 0x03).set(1, 0x04).set(2, 0x07).set(7, 0x40).set(8, 0x00).set(9, 0x04).set(10, 0x20).set(12, 140);
    image.set(16, 3).set(17, 1).set(19, 10);
    image.text(20, 16, "KELO FC").text(40, 16, "FC16-SW").text(68, 16, "FCSFP0001").text(84, 8, "20260630");
    image.be16(60, 850);
    sfpDiagnostics(image);
    image.set(SFP_A2 + 110, 0x02).set(SFP_A2 + 112, 0x80).set(SFP_A2 + 117, 0x40);
    image.item(SFP_A2 + 144, "ITEM-FC-000016");
    return image;
}

// 100GBASE-SR4 QSFP28, four lanes, 103.125 Gb/s by byte 222.
inline ModuleImage qsfp28Sr4() {
    ModuleImage image(640);
    image.set(0, 0x11).set(1, 0x07).set(2, 0x00);
    image.set(3, 0x01).set(6, 0x80).set(9, 0x20).set(11, 0x01).set(14, 0x10);
    image.be16(22, 0x1E00).be16(26, 32900);
    for (int lane = 0; lane < 4; ++lane) {
        image.be16(34 + 2 * lane, static_cast<uint16_t>(4000 + 100 * lane));
        image.be16(42 + 2 * lane, static_cast<uint16_t>(3000 + 50 * lane));
        image.be16(50 + 2 * lane, static_cast<uint16_t>(5000 + 100 * lane));
    }
    image.set(128, 0x11).set(131, 0x80).set(139, 0x05).set(140, 0xFF).set(222, 103).set(192, 0x02);
    image.set(143, 35).set(144, 0).set(147, 0x00);
    image.text(148, 16, "KELO OPTICS").text(168, 16, "QSFP28-SR4").text(196, 16, "QSFP28SR40001").text(212, 8, "20260915");
    image.be16(186, 850 * 20).be16(188, 10 * 200);
    const size_t p3 = QSFP_PAGE03;
    image.be16(p3 + 0, 0x4B00).be16(p3 + 2, 0xFB00).be16(p3 + 4, 0x4600).be16(p3 + 6, 0x0000);
    image.be16(p3 + 16, 36300).be16(p3 + 18, 29700).be16(p3 + 20, 34650).be16(p3 + 22, 31350);
    image.be16(p3 + 48, 15849).be16(p3 + 50, 501).be16(p3 + 52, 12589).be16(p3 + 54, 631);
    image.be16(p3 + 56, 6000).be16(p3 + 58, 1000).be16(p3 + 60, 5000).be16(p3 + 62, 1500);
    image.be16(p3 + 64, 15849).be16(p3 + 66, 1585).be16(p3 + 68, 12589).be16(p3 + 70, 1995);
    image.item(QSFP_PAGE02 + 16, "ITEM-Q28-00004");
    return image;
}

// A flat-memory 40GBASE-SR4 QSFP+: lower page and page 00h only.
inline ModuleImage flatQsfp() {
    ModuleImage image(256);
    image.set(0, 0x0D).set(2, 0x04);
    image.be16(22, 0x1A00).be16(26, 33000);
    for (int lane = 0; lane < 4; ++lane) image.be16(34 + 2 * lane, 6000).be16(42 + 2 * lane, 3500).be16(50 + 2 * lane, 5500);
    image.set(128, 0x0D).set(131, 0x04).set(140, 103).set(143, 50).set(147, 0x00);
    image.text(148, 16, "KELO OPTICS").text(168, 16, "QSFP-40G-SR4").text(196, 16, "FLATQSFP0001").text(212, 8, "20250101");
    image.be16(186, 850 * 20).be16(188, 10 * 200);
    return image;
}

// 400GBASE-DR4 on single-mode fibre behind 400GAUI-8, a CMIS module with
// eight host lanes and four media lanes.
inline ModuleImage cmis400g() {
    ModuleImage image(896);
    image.set(0, 0x1E).set(1, 0x40).set(2, 0x00);
    image.set(9, 0x01 | 0x40);  // temperature high alarm, supply voltage high warning
    image.be16(14, 0x2A80).be16(16, 32800);
    image.set(85, 0x02).set(86, 0x11).set(87, 0x1C).set(88, 0x44);
    image.set(128, 0x1E);
    image.text(129, 16, "KELO OPTICS").text(148, 16, "QDD-400G-DR4").text(166, 16, "CMIS400G0001").text(182, 8, "20261010");
    image.set(CMIS_PAGE01 + (132 - 128), 2);
    image.be16(CMIS_PAGE01 + (138 - 128), 1310 * 20).be16(CMIS_PAGE01 + (140 - 128), 1300);
    const size_t p2 = CMIS_PAGE02;
    image.be16(p2 + 0, 0x4B00).be16(p2 + 2, 0xFB00).be16(p2 + 4, 0x4600).be16(p2 + 6, 0x0000);
    image.be16(p2 + 8, 36300).be16(p2 + 10, 29700).be16(p2 + 12, 34650).be16(p2 + 14, 31350);
    image.be16(p2 + 48, 31623).be16(p2 + 50, 1000).be16(p2 + 52, 25119).be16(p2 + 54, 1259);
    image.be16(p2 + 56, 7500).be16(p2 + 58, 1000).be16(p2 + 60, 6500).be16(p2 + 62, 1500);
    image.be16(p2 + 64, 31623).be16(p2 + 66, 398).be16(p2 + 68, 25119).be16(p2 + 70, 501);
    image.item(CMIS_PAGE03 + 16, "ITEM-CMIS-0400");
    const size_t p11 = CMIS_PAGE11;
    for (int lane = 0; lane < 8; ++lane) {
        image.be16(p11 + (154 - 128) + 2 * lane, static_cast<uint16_t>(10000 + lane));
        image.be16(p11 + (170 - 128) + 2 * lane, static_cast<uint16_t>(4000 + lane));
        image.be16(p11 + (186 - 128) + 2 * lane, static_cast<uint16_t>(9000 + lane));
    }
    image.set(p11 + (135 - 128), 0x02).set(p11 + (147 - 128), 0x80).set(p11 + (150 - 128), 0x01);
    return image;
}

}  // namespace kelo::optics
