// The runtime's parsers and readers: integers, addresses, one-line files and
// the agent user of Kelo.ini.
#include "native/libagentutil/src/Internal.h"
#include "native/relays/include/RelayRuntime.h"
#include "native/relays/include/RelaySocket.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using kelo::test::TempInstallRoot;

// The fallback 7 lies outside 1024 to 65535, so a result of 7 can only mean that the text was
// refused.
TEST(ParseIntInRange, WholeNumbersInsideTheRangeOnly) {
    struct Case {
        const char* text;
        int expected;
    };
    // Both ends of the range count as inside: 1024 and 65535 pass, 1023 and 65536 do not. Blanks
    // and a plus sign are taken in front, but nothing may follow the digits, so " 8880" passes and
    // "8880 " gives 7. The twenty nines do not fit in 64 bits and must not wrap into the range.
    for (const Case c : {Case{"8880", 8880}, Case{" 8880", 8880}, Case{"+8880", 8880}, Case{"1024", 1024},
                         Case{"65535", 65535}, Case{"8880abc", 7}, Case{"", 7}, Case{"65536", 7}, Case{"1023", 7},
                         Case{"-8880", 7}, Case{"8880 ", 7}, Case{"99999999999999999999", 7}, Case{nullptr, 7}}) {
        EXPECT_EQ(parse_int_in_range(c.text, 1024, 65535, 7), c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST(DecodeAddr, IpLiteralSlashPort) {
    struct Case {
        std::string text;
        int family;  // 0: refused
        uint16_t port;
    };
    // The slash keeps the port apart from the colons of an IPv6 address. Host names are refused,
    // and so are port 0 and an empty address or port.
    const Case cases[] = {
        {"127.0.0.1/8880", AF_INET, 8880},
        {"::1/8880", AF_INET6, 8880},
        {"192.0.2.10/1", AF_INET, 1},
        {"2001:db8::1/65535", AF_INET6, 65535},
        {"127.0.0.1:8880", 0, 0},
        {"127.0.0.1/0", 0, 0},
        {"127.0.0.1/65536", 0, 0},
        {"localhost/8880", 0, 0},
        {"127.0.0.1/", 0, 0},
        {"/8880", 0, 0},
        {std::string(43, '1') + "/12345678", 0, 0},  // 53 characters
    };
    for (const Case& c : cases) {
        // decode_addr takes a writable char pointer, so each case is parsed from a copy and the
        // const table stays as it is.
        std::string text = c.text;
        relay_addr addr{};
        const int result = decode_addr(text.data(), &addr);
        if (c.family == 0) {
            EXPECT_EQ(result, -1) << c.text;
            continue;
        }
        ASSERT_EQ(result, 0) << c.text;
        EXPECT_EQ(addr.u.sa.sa_family, c.family) << c.text;
        EXPECT_EQ(ntohs(relay_addr_port(&addr)), c.port) << c.text;
        // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6 on Linux, the lengths bind and
        // connect expect.
        EXPECT_EQ(relay_addr_len(&addr), c.family == AF_INET ? 16u : 28u);
    }
    EXPECT_EQ(decode_addr(nullptr, nullptr), -1);
    std::string text = "198.51.100.7/40443";
    relay_addr* parsed = alloc_and_parse_addr(text.data());
    ASSERT_NE(parsed, nullptr);
    relay_addr_next_port(parsed);
    EXPECT_EQ(ntohs(relay_addr_port(parsed)), 40444);
    parsed->u.v4.sin_port = htons(65535);
    relay_addr_next_port(parsed);
    EXPECT_EQ(ntohs(relay_addr_port(parsed)), 0);  // 16-bit wrap
    // The parsed address is a heap block that belongs to the caller; a refused text gives nullptr
    // and leaves nothing to free.
    free(parsed);
    std::string bad = "198.51.100.7";
    EXPECT_EQ(alloc_and_parse_addr(bad.data()), nullptr);
}

TEST(ReadCommFromFile, OneLineWithoutItsNewline) {
    char comm[32] = {};
    ASSERT_EQ(read_comm_from_file("/proc/self/comm", comm, sizeof comm), 0);
    // The kernel names a process after its executable, so this holds only while the test binary is
    // called relays_tests.
    EXPECT_EQ(std::string(comm), "relays_tests");

    TempInstallRoot root(false);
    struct Case {
        std::string content;
        size_t size;
        std::string expected;
    };
    // The size counts the terminator: with 9, only eight characters of "cdevrelay" fit and
    // "cdevrela" is left. An empty file is a success with an empty string, unlike a missing one,
    // which gives -1.
    for (const Case& c : {Case{"manager\n", 32, "manager"}, Case{"tcprelay", 32, "tcprelay"},
                          Case{"cdevrelay", 9, "cdevrela"}, Case{"", 8, ""}}) {
        root.write("comm", c.content);
        char buffer[64] = {};
        ASSERT_EQ(read_comm_from_file(root.file("comm").c_str(), buffer, c.size), 0);
        EXPECT_EQ(std::string(buffer), c.expected) << c.content;
    }
    EXPECT_EQ(read_comm_from_file(root.file("missing").c_str(), comm, sizeof comm), -1);
    EXPECT_EQ(read_comm_from_file(nullptr, comm, sizeof comm), -1);
    // The file is readable here, so the -1 has to come from the size, which is far beyond the 32
    // bytes of comm.
    EXPECT_EQ(read_comm_from_file("/proc/self/comm", comm, 4294967295UL), -1);
}

std::string hexOf(const std::string& text, bool lower = false) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string hex;
    for (const unsigned char c : text) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
        // A text longer than 32 bytes gets a line break inside its digits. The hexuser case has 22
        // + 18 = 40 bytes, so the break falls right after the "=" of Kelo_user= and the reader has
        // to join the lines before it looks for the key.
        if (hex.size() % 64 == 0) hex.push_back('\n');
    }
    return hex;
}

TEST(KeloUser, FirstExactKeyLineOfThePlainOrHexFile) {
    TempInstallRoot root(false);
    agentutil_test_set_project_path(root.path().c_str());
    struct Case {
        std::string content;
        std::string expected;
    };
    // The key must start the line and be followed directly by "=", and the first such line wins.
    // The value is the rest of the line, with later "=" signs and trailing blanks kept: "a=b "
    // comes back whole. Without a match the answer is root.
    const Case cases[] = {
        {"Kelo_user=kelo\n", "kelo"},
        {"[global]\nKelo_socket_port=8091\n\nKelo_user=agent\nKelo_user=other\n", "agent"},
        {"Kelo_user = agent\n", "root"},
        {"Kelo_use=agent\nKelo_user_x=agent\n", "root"},
        {"Kelo_user=a=b \n", "a=b "},
        {"Kelo_socket_port=8091\n", "root"},
        {hexOf("Kelo_socket_port=8091\nKelo_user=hexuser\n"), "hexuser"},
        {hexOf("\n\nKelo_user=lower", true) + "\n", "lower"},
        {"", "root"},
    };
    for (const Case& c : cases) {
        root.write("config/Kelo.ini", c.content);
        EXPECT_EQ(get_ini_Kelo_user(), c.expected) << c.content;
    }
    // A Kelo.ini that resolves outside the install root is not read.
    TempInstallRoot elsewhere(false);
    elsewhere.write("Kelo.ini", "Kelo_user=outsider\n");
    // create_symlink fails if the name exists, so the last case's file has to go first.
    std::filesystem::remove(root.file("config/Kelo.ini"));
    std::filesystem::create_symlink(elsewhere.file("Kelo.ini"), root.file("config/Kelo.ini"));
    EXPECT_EQ(get_ini_Kelo_user(), "root");
    // The path is set for the whole process; left in place, it would still lead later tests to
    // this test's root.
    agentutil_test_set_project_path(nullptr);
}

}  // namespace
