#include "native/libopticmod/src/Internal.h"
#include "native/libopticmod/tests/NicToolWorld.h"
#include "native/libopticmod/tests/ProbeWorld.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using kelo::optics::ModuleImage;
using kelo::test::NicToolWorld;
using kelo::test::ShimFolder;

SffArgStruct emptyRequest() {
    SffArgStruct request;
    std::memset(&request, 0, sizeof request);
    return request;
}

TEST(HexText, PairsAreReadOneCharacterApart) {
    struct Case {
        std::string text;
        std::vector<uint8_t> bytes;
    };
    // Pairs overlap because the scan moves one character at a time: "3f00" offers 3f, f0 and 00,
    // so three bytes result. Separated text gives one byte per pair, because "f " and " 0" are not
    // two digits, and a lone digit such as the 7 gives none.
    const Case cases[] = {
        {"3f 00 a1", {0x3F, 0x00, 0xA1}},
        {"3f00", {0x3F, 0xF0, 0x00}},
        {"3F\n00\tA1 zz 7", {0x3F, 0x00, 0xA1}},
        {"x0y12", {0x12}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SffArgStruct request = emptyRequest();
        std::memset(request.data, 0xEE, sizeof request.data);
        EXPECT_EQ(fill_sff_arg_data(&request, c.text.c_str()), 0) << c.text;
        for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(request.data[i], c.bytes[i]) << c.text << " byte " << i;
        EXPECT_EQ(request.data[c.bytes.size()], 0xEE) << c.text << ": bytes beyond those read keep their content";
    }
    SffArgStruct request = emptyRequest();
    EXPECT_EQ(fill_sff_arg_data(nullptr, "00"), OPTICMOD_ERR_NULL);
    EXPECT_EQ(fill_sff_arg_data(&request, nullptr), OPTICMOD_ERR_NULL);
}

TEST(HexText, StopsAtTheImageAndTheScanLimit) {
    SffArgStruct request = emptyRequest();
    std::string many;
    // 1000 pairs take 3000 characters, fewer than the 4095 that the scan covers, so the image size
    // ends the filling here, and the surplus is dropped without an error.
    for (int i = 0; i < 1000; ++i) many += "ab ";
    EXPECT_EQ(fill_sff_arg_data(&request, many.c_str()), 0);
    EXPECT_EQ(request.data[SFF_MODULE_MAX_LEN - 1], 0xAB);

    // A pair that starts at character 4095 lies beyond the scan.
    request = emptyRequest();
    const std::string late = std::string(4094, ' ') + "12";
    EXPECT_EQ(fill_sff_arg_data(&request, late.c_str()), 0);
    EXPECT_EQ(request.data[0], 0);
    const std::string last = std::string(4093, ' ') + "12";
    EXPECT_EQ(fill_sff_arg_data(&request, last.c_str()), 0);
    EXPECT_EQ(request.data[0], 0x12);
}

TEST(ShellCheck, FindsEverySpecialCharacter) {
    for (const char* bad : {"a||b", "a;b", "a&&b", "a$b", "a|b", "a&b", "a>>b", "a>b", "a<b", "a`b", "a\\b", "a!b",
                            "a\nb"}) {
        EXPECT_EQ(check_shell_special_character(bad), OPTICMOD_ERR_COMMAND) << bad;
    }
    EXPECT_EQ(check_shell_special_character(nullptr), OPTICMOD_ERR_COMMAND);
    EXPECT_EQ(check_shell_special_character("corvetadm sfp -a -i c0 -p 1"), 0);
}

TEST(SocketHandle, OpensOnceAndClosesToMinusOne) {
    // The handle is the caller's int. Closing writes -1 back, so a second close is reported as
    // OPTICMOD_ERR_CLOSED and cannot hit a descriptor number that has been reused meanwhile.
    int fd = -1;
    ASSERT_EQ(get_socket_fd(&fd), 0);
    EXPECT_GT(fd, 0);
    const int first = fd;
    EXPECT_EQ(get_socket_fd(&fd), 0);
    EXPECT_EQ(fd, first) << "an open descriptor is kept";
    EXPECT_EQ(close_socket(&fd), 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(close_socket(&fd), OPTICMOD_ERR_CLOSED);
    EXPECT_EQ(close_socket(nullptr), OPTICMOD_ERR_NULL);
    EXPECT_EQ(get_socket_fd(nullptr), OPTICMOD_ERR_NULL);
}

// ---- The maker's NIC tool, run as the stand-in from the root's bin/ ----

TEST(NicTool, RunsTheToolWithItsSixArgumentsAndReadsTheHexPairs) {
    NicToolWorld world;
    world.answer("c0", "1", "3f 00 a1\n");
    SffArgStruct request = emptyRequest();
    const CorvetInfoStruct info = NicToolWorld::info("c0", "1");
    ASSERT_EQ(corvet_get_sff_data(&info, &request), 0);
    EXPECT_EQ(request.data[0], 0x3F);
    EXPECT_EQ(request.data[1], 0x00);
    EXPECT_EQ(request.data[2], 0xA1);
    EXPECT_EQ(world.calls(), std::vector<std::string>{"sfp -a -i c0 -p 1"});

    request.flag = 1;
    EXPECT_EQ(corvet_get_sff_data(&info, &request), 0);
    EXPECT_EQ(world.calls().size(), 1u) << "an image in hand is not read again";
}

TEST(NicTool, FailureInTheOutputOrTheStatusIsAFailure) {
    NicToolWorld world;
    world.logAll();
    // Either signal is enough: port 1 exits with 0 but prints a failure, port 2 prints plain hex
    // but exits with 3, port 3 prints an error in place of data. Valid pairs ahead of the failure,
    // like 3f 00, do not save the call.
    world.answer("c0", "1", "3f 00\nread failed\n", 0);
    world.answer("c0", "2", "00 01\n", 3);
    world.answer("c0", "3", "error: no module\n", 0);
    for (const char* port : {"1", "2", "3", "9"}) {  // 9: the stand-in has no answer and fails
        SffArgStruct request = emptyRequest();
        const CorvetInfoStruct info = NicToolWorld::info("c0", port);
        EXPECT_EQ(corvet_get_sff_data(&info, &request), OPTICMOD_ERR_TOOL) << port;
    }
    const std::string log = world.sffLog();
    EXPECT_NE(log.find("(-1) -> execute command(corvetadm sfp -a -i c0 -p 1 2>&1) failed, ret:0."), std::string::npos)
        << log;
    EXPECT_NE(log.find("execute command(corvetadm sfp -a -i c0 -p 2 2>&1) failed, ret:3."), std::string::npos);
}

TEST(NicTool, UnsafeNamesRunNothing) {
    NicToolWorld world;
    struct Case {
        std::string card, port, tool;
    };
    // The name checks go beyond shell characters: "c -x" would split into two arguments, "-x" and
    // "-p" would read as options, and an empty port would leave -p without a value. The tool must
    // be a bare name that can be found, so "./corvetadm" and "nosuchtool" get the same code.
    const Case cases[] = {
        {"c;x", "1", "corvetadm"},  {"c$x", "1", "corvetadm"}, {"c -x", "1", "corvetadm"},
        {"-x", "1", "corvetadm"},   {"c0", "-p", "corvetadm"}, {"c0", "", "corvetadm"},
        {"c0", "1", "./corvetadm"}, {"c0", "1", "nosuchtool"}, {"c0", "1", "sh|x"},
    };
    for (const auto& c : cases) {
        SffArgStruct request = emptyRequest();
        const CorvetInfoStruct info = NicToolWorld::info(c.card, c.port, c.tool);
        EXPECT_EQ(corvet_get_sff_data(&info, &request), OPTICMOD_ERR_COMMAND) << c.card << " " << c.port << " " << c.tool;
    }
    // The codes alone would not show that the refusal came before the launch; the empty call
    // record does.
    EXPECT_TRUE(world.calls().empty());

    SffArgStruct request = emptyRequest();
    const CorvetInfoStruct other = NicToolWorld::info("c0", "1", "corvetadm", "corvet3");
    EXPECT_EQ(corvet_get_sff_data(&other, &request), OPTICMOD_ERR_DRIVER);
    EXPECT_EQ(corvet_get_sff_data(nullptr, &request), OPTICMOD_ERR_NULL);
}

TEST(NicTool, CommandTextOfFiftyEightCharactersRunsFiftyNineDoesNot) {
    const std::string tool = "corvetadm-long1";  // 15 characters
    NicToolWorld world(tool);
    const std::string card = "card-0123456789";  // 15
    const std::string port58 = "p123456789012";  // 13: 15 + 11 + 15 + 4 + 13 = 58
    // Both ports have an answer ready, so only the extra character can make the second call fail,
    // and the call count of 1 shows that the tool never ran for it. In the sum, " sfp -a -i " is
    // 11 characters and " -p " is 4; the redirection is not counted.
    const std::string port59 = port58 + "3";
    world.answer(card, port58, "03 00\n");
    world.answer(card, port59, "03 00\n");
    SffArgStruct request = emptyRequest();
    CorvetInfoStruct info = NicToolWorld::info(card, port58, tool);
    EXPECT_EQ(corvet_get_sff_data(&info, &request), 0);
    info = NicToolWorld::info(card, port59, tool);
    EXPECT_EQ(corvet_get_sff_data(&info, &request), OPTICMOD_ERR_BUILD);
    EXPECT_EQ(world.calls().size(), 1u);

    // A name that fills its field has no terminator to stop at.
    info = NicToolWorld::info("c0", "1", tool);
    std::memset(info.card_name, 'c', sizeof info.card_name);
    EXPECT_EQ(corvet_get_sff_data(&info, &request), OPTICMOD_ERR_BUILD);
}

TEST(NicTool, OutputOfFourKilobytesIsTooLong) {
    NicToolWorld world;
    // The limit lies between these two sizes, as in a 4096-byte buffer that keeps one byte for the
    // terminator. Text made of a's is valid hex, so the parse cannot be what fails.
    world.answer("c0", "1", std::string(4095, 'a'));
    world.answer("c0", "2", std::string(4096, 'a'));
    SffArgStruct request = emptyRequest();
    CorvetInfoStruct info = NicToolWorld::info("c0", "1");
    EXPECT_EQ(corvet_get_sff_data(&info, &request), 0);
    info = NicToolWorld::info("c0", "2");
    EXPECT_EQ(corvet_get_sff_data(&info, &request), OPTICMOD_ERR_APPEND);
}

TEST(NicTool, AToolThatOutlivesItsLimitIsKilled) {
    NicToolWorld world;
    world.answer("c0", "1", "03\n");
    world.sleepFirst("c0", "1", 120);
    opticmod_test_set_tool_limit_ms(300);
    SffArgStruct request = emptyRequest();
    const CorvetInfoStruct info = NicToolWorld::info("c0", "1");
    EXPECT_EQ(corvet_get_sff_data(&info, &request), OPTICMOD_ERR_TOOL);
    // The limit outlives the call that it was set for, so it is put back to 0 for later tests; the
    // non-fatal EXPECT above lets this line run even after a mismatch.
    opticmod_test_set_tool_limit_ms(0);
}

TEST(NicTool, DecodesTheModuleItReads) {
    NicToolWorld world;
    world.answer("c0", "1", kelo::optics::qsfp28Sr4().hexText());
    const CorvetInfoStruct info = NicToolWorld::info("c0", "1");
    char type[SFF_NAME_LEN] = "";
    EXPECT_EQ(corvet_sff_get_dev_type(&info, type, sizeof type), 0);
    EXPECT_STREQ(type, "QSFP28");

    SffInfoStruct out{};
    EXPECT_EQ(corvet_sff_get_all_info(&info, &out), 0);
    EXPECT_STREQ(out.dev_name, "eth7");
    EXPECT_STREQ(out.drv_name, "corvet");
    EXPECT_STREQ(out.dev_type, "QSFP28");
    EXPECT_STREQ(out.serial_number, "QSFP28SR40001   ");
    EXPECT_STREQ(out.transceive_type, "100GBASE-SR4;");
    EXPECT_EQ(out.speed, 103000u);
    EXPECT_EQ(out.eeprom_length, 0u);
    // Each of the two queries reads the module anew, hence two calls.
    EXPECT_EQ(world.calls().size(), 2u);
}

// ---- ethtool on a real veth: no module behind it ----

TEST(EthtoolVeth, BarePortHasNoModuleAndNoSpeedClasses) {
    kelo::test::expectPassed(kelo::test::opticsNamespace().run([] {
        EthPortInfoStr port{};
        std::snprintf(port.dev_name, sizeof port.dev_name, "va");
        EXPECT_EQ(eth_get_all_info(&port), 0);
        EXPECT_EQ(port.support_sff, 1);
        EXPECT_EQ(port.support_speed, 0u);

        char type[SFF_NAME_LEN] = "";
        // Failures come in two kinds: the kernel's refusals arrive as negative errno values, while
        // an unsupported driver or an overlong name gets a library code. The last name has 16
        // characters, one more than Linux allows, since IFNAMSIZ includes the terminator.
        EXPECT_EQ(sff_get_dev_type("ixgbe", "va", type, sizeof type), -EOPNOTSUPP);
        EXPECT_EQ(sff_get_dev_type("ixgbe", "nosuchport", type, sizeof type), -ENODEV);
        EXPECT_EQ(sff_get_dev_type("mlx5_core", "va", type, sizeof type), OPTICMOD_ERR_DRIVER);
        EXPECT_EQ(sff_get_dev_type("ixgbe", "a-name-of-16-chr", type, sizeof type), OPTICMOD_ERR_NAME);

        std::snprintf(port.dev_name, sizeof port.dev_name, "nosuchport");
        EXPECT_EQ(eth_get_all_info(&port), OPTICMOD_ERR_LINK);
    }));
}

// ---- ethtool through the shim ----

TEST(EthtoolShim, SpeedClassesFromTheSupportedLinkModes) {
    struct Case {
        std::string settings;
        uint8_t sff;
        uint32_t speeds;
    };
    // The numbers are ethtool link-mode bits, and several can share a speed class: 4 and 5 are
    // both 1000 Mb/s and set bit 2, 12 and 43 are both 10 Gb/s and set bit 4. Bit 7 is the
    // twisted-pair port type, which adds no speed but clears support_sff.
    const Case cases[] = {
        {"4 5 12 43", 1, 1u << 2 | 1u << 4},
        {"7 0 3", 0, 1u << 0 | 1u << 1},  // twisted pair: no module, still its speeds
        {"36 62 66", 1, 1u << 10 | 1u << 11},
        {"legacy 43", 1, 0},                  // bits above 31 are not in the old mask
        {"legacy 12 7", 0, 1u << 4},
    };
    kelo::test::expectPassed(kelo::test::opticsNamespace().run([&] {
        for (const auto& c : cases) {
            ShimFolder shim;
            shim.link("va", c.settings);
            const auto lines = kelo::test::runProbe(&shim, {"eth", "va"});
            ASSERT_EQ(lines.size(), 2u);
            EthPortInfoStr port{};
            ASSERT_TRUE(kelo::test::recordFromHex(lines[1], &port, sizeof port));
            EXPECT_EQ(lines[0], "0") << c.settings;
            EXPECT_EQ(port.support_sff, c.sff) << c.settings;
            EXPECT_EQ(port.support_speed, c.speeds) << c.settings;
        }
    }));
}

TEST(EthtoolShim, EepromLengthZeroAndAboveTheImage) {
    kelo::test::expectPassed(kelo::test::opticsNamespace().run([] {
        for (const size_t length : {size_t{0}, size_t{897}}) {
            ShimFolder shim;
            ModuleImage image(length);
            // With these two bytes set in the module, zeros at both places in the request show
            // that an overlong EEPROM is not copied even in part.
            if (length > 0) image.set(0, 0x03).set(20, 'K');
            shim.module("va", image.binary());
            SffArgStruct request = kelo::test::probeRequest("va", "ixgbe");
            std::snprintf(request.sff_type.dev_type, SFF_NAME_LEN, "SFP/SFP+/SFP28");
            request.sff_type.type = SFF_FAMILY_SFP;  // no identifier read: the whole EEPROM first
            const auto probed = kelo::test::probeInfo(shim, request);
            if (length == 0) {
                EXPECT_EQ(probed.code, OPTICMOD_ERR_CLOSED);
            } else {
                EXPECT_EQ(probed.code, BOUND_ERANGE_RESET) << "the bounded copy's range code";
                EXPECT_EQ(probed.request.data[0], 0);
                EXPECT_EQ(probed.request.data[20], 0);
            }
        }
    }));
}

}  // namespace
