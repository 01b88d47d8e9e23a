/*
 * Checks where the vendor id for IPMI frames comes from: the JSON in the product file if it holds
 * a valid one, otherwise a Get Device ID query whose result is written back. Each fixture test has
 * its own install root, fake transport and fake clock, so file content, sent frames and pauses can
 * all be controlled. Without a usable id, frames keep the bytes they have and the current id is
 * the default.
 */
#include "lib/common/bmc/ProductInfo.h"

#include "lib/common/foundation/values/CommonUtil.h"

#include "testsupport/FakeIpmiTransport.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// A Get Device ID answer carrying that manufacturer id.
IpmiFrame deviceIdAnswer(ipmi::VendorId id, uint8_t completion = 0) {
    // The id takes indexes 12 to 14 of 17 bytes, and byte 1 is the length less two, 0x0F = 15.
    return {0x01, 0x0F, 0x1C, 0x00, 0x01, completion, 0x20, 0x01, 0x05, 0x10, 0x02, 0xBF, id[0], id[1], id[2], 0x01, 0x00};
}

class ProductInfoTest : public ::testing::Test {
protected:
    void SetUp() override { setIpmiTransport(bmc); }
    void TearDown() override { setIpmiTransport(nullptr); }

    std::string iniPath() const { return root.file(ProductInfo::PRODUCT_INI); }
    void writeIni(const std::string& text) const { root.write(ProductInfo::PRODUCT_INI, text); }

    // Runs a start whose retries sleep on the fake clock, moving the clock
    // until it returns.
    void runTicking(const std::function<void()>& work) {
        // Atomic because the worker sets it while this thread polls it.
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work();
            done = true;
        });
        while (!done) {
            // Each real millisecond moves the fake clock by a second, so long retry pauses pass
            // quickly. The work has to run on its own thread, since a sleep on the fake clock ends
            // only when someone else advances it.
            clock.advance(1s);
            std::this_thread::sleep_for(1ms);
        }
        worker.join();
    }

    size_t deviceIdRequests() const {
        size_t n = 0;
        for (const auto& frame : bmc->sent())
            if (frame == ipmi::getDeviceIdRequest()) ++n;
        return n;
    }

    test::TempInstallRoot root;
    FakeClock clock;
    std::shared_ptr<test::FakeIpmiTransport> bmc = std::make_shared<test::FakeIpmiTransport>();
};

TEST_F(ProductInfoTest, IdFromTheFileIsUsedWithoutAskingTheBmc) {
    writeIni(R"({"Other": 1, "Vendor_for_ipmi": ["0x11", "0x2", "0x0"]})");
    ProductInfo info(iniPath(), clock);
    info.startRequest();
    EXPECT_EQ(info.getVendorIpmiId(), (std::vector<uint8_t>{17, 2, 0}));
    EXPECT_TRUE(bmc->sent().empty());
    // The span is half open: 5 to 8 replaces bytes 5, 6 and 7 and leaves the 0x52 at index 8
    // alone.
    EXPECT_EQ(info.replaceVendorIpmiCmd({0x01, 0x07, 0xC0, 0x00, 0x93, 0xE9, 0x7D, 0x00, 0x52}, 5, 8),
              (IpmiFrame{0x01, 0x07, 0xC0, 0x00, 0x93, 0x11, 0x02, 0x00, 0x52}));
}

TEST_F(ProductInfoTest, HexEncodedFileIsRead) {
    const std::string plain = R"({"Vendor_for_ipmi": ["0x11", "0x2", "0x0"]})";
    // Same content as plain JSON elsewhere, passed through encodeString; the reader has to accept
    // both forms and give the same id.
    writeIni(CommonUtil::encodeString(plain));
    ProductInfo info(iniPath(), clock);
    EXPECT_EQ(info.getVendorIpmiId(), (std::vector<uint8_t>{17, 2, 0}));
}

TEST_F(ProductInfoTest, FileTextsWithoutPrefixAreRead) {
    // Entries are hexadecimal with or without a prefix, in either case: "ff" is 255 and "0X0a" is
    // 10.
    writeIni(R"({"Vendor_for_ipmi": ["ff", "0X0a", "7"]})");
    ProductInfo info(iniPath(), clock);
    EXPECT_EQ(info.getVendorIpmiId(), (std::vector<uint8_t>{0xFF, 0x0A, 0x07}));
}

TEST_F(ProductInfoTest, LearnedIdIsStoredAsTextsAndOtherKeysAreKept) {
    writeIni(R"({"Vendor_for_ipmi": [], "Model": "X1"})");
    // Replies to every request, so the single query counted below shows that the start stops
    // asking once the id is stored.
    bmc->setResponder([](const IpmiFrame&) { return deviceIdAnswer({0x11, 0x02, 0x00}); });
    ProductInfo info(iniPath(), clock);
    info.startRequest();
    EXPECT_TRUE(info.vendorIpmiIdUpdateFlag());
    EXPECT_EQ(deviceIdRequests(), 1u);
    const auto stored = parseJsonText(root.read(ProductInfo::PRODUCT_INI));
    ASSERT_TRUE(stored);
    // The bytes go back as hex texts without leading zeros, the form the file reader parses.
    EXPECT_EQ((*stored)["Vendor_for_ipmi"], (Value{"0x11", "0x2", "0x0"}));
    EXPECT_EQ((*stored)["Model"], "X1");
    EXPECT_EQ(info.currentVendorId(), (ipmi::VendorId{0x11, 0x02, 0x00}));
}

TEST_F(ProductInfoTest, GarbageDeviceIdAnswersLeaveTheFileUntouched) {
    const std::string original = R"({"Vendor_for_ipmi": []})";
    writeIni(original);
    const IpmiFrame full = deviceIdAnswer({0x11, 0x02, 0x00});
    const std::vector<IpmiFrame> garbage = {
        IpmiFrame(full.begin(), full.begin() + 15),  // one byte short
        deviceIdAnswer({0x11, 0x02, 0x00}, 0xC1),     // refused
        deviceIdAnswer({0x00, 0x00, 0x00}),           // no id
        {},
    };
    // Answers are used up in order, one per try, so the limit of 4 below covers each kind of
    // garbage once.
    for (const auto& answer : garbage) bmc->queueAnswer(answer);
    ProductInfo info(iniPath(), clock);
    runTicking([&] { info.updateVendorIpmiIdInfo(4); });
    EXPECT_EQ(deviceIdRequests(), 4u);
    // Compares the raw text, so even a rewrite with equal JSON but other spacing would fail.
    EXPECT_EQ(root.read(ProductInfo::PRODUCT_INI), original);
    EXPECT_FALSE(info.vendorIpmiIdUpdateFlag());
    EXPECT_TRUE(info.getVendorIpmiId().empty());
    // Two views of the unknown state: getVendorIpmiId is empty, while currentVendorId falls back
    // to the default.
    EXPECT_EQ(info.currentVendorId(), ProductInfo::DEFAULT_VENDOR_IPMI_ID);
}

TEST_F(ProductInfoTest, AnIdThatCannotBeStoredIsStillUsedAndTheTriesGoOn) {
    // No Product.ini: the agent never creates it.
    bmc->queueAnswer(deviceIdAnswer({0x11, 0x02, 0x00}));
    ProductInfo info(root.file("lib/Linux/config/Missing.ini"), clock);
    // Only the first of the three tries gets an answer. Because that id could not be saved, the
    // try does not count as done and the other two still go out.
    runTicking([&] { info.updateVendorIpmiIdInfo(3); });
    EXPECT_EQ(deviceIdRequests(), 3u);
    EXPECT_FALSE(root.exists("lib/Linux/config/Missing.ini"));
    // The later empty answers do not take the learned id away.
    EXPECT_EQ(info.currentVendorId(), (ipmi::VendorId{0x11, 0x02, 0x00}));
}

TEST_F(ProductInfoTest, AStoredValueIsNeverOverwritten) {
    writeIni(R"({"Vendor_for_ipmi": ["0x33", "0x44", "0x55"]})");
    ProductInfo info(iniPath(), clock);
    // True here although nothing is written: the file already holds an id, and that one wins. An
    // empty list is refused with false.
    EXPECT_TRUE(info.setProductInfo({"0x11", "0x2", "0x0"}));
    const auto stored = parseJsonText(root.read(ProductInfo::PRODUCT_INI));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["Vendor_for_ipmi"], (Value{"0x33", "0x44", "0x55"}));
    EXPECT_FALSE(info.setProductInfo({}));
}

TEST_F(ProductInfoTest, MalformedEntriesCountAsUnknown) {
    test::LogCapture logs;
    // In turn: too few entries, an entry that is not hexadecimal, 0x100 = 256 which does not fit a
    // byte, a text in place of the list, and a file that is no JSON. One bad entry discards the
    // whole id.
    for (const char* text : {R"({"Vendor_for_ipmi": ["0x11", "0x2"]})", R"({"Vendor_for_ipmi": ["0x11", "zz", "0"]})",
                             R"({"Vendor_for_ipmi": ["0x100", "0", "0"]})", R"({"Vendor_for_ipmi": "0x11"})",
                             "not json"}) {
        writeIni(text);
        ProductInfo info(iniPath(), clock);
        EXPECT_TRUE(info.getVendorIpmiId().empty()) << text;
    }
    // One message for each of the five texts.
    EXPECT_EQ(logs.count("Failed to get Vendor_for_ipmi from file: " + iniPath()), 5u);
}

TEST_F(ProductInfoTest, ReplaceRefusesBadSpansAndKeepsTheDefaultWhileUnknown) {
    writeIni(R"({"Vendor_for_ipmi": ["0x11", "0x2", "0x0"]})");
    ProductInfo info(iniPath(), clock);
    test::LogCapture logs;
    const IpmiFrame frame{0x01, 0x07, 0xC0, 0x00, 0x93, 0xE9, 0x7D, 0x00};
    // Each bad span breaks one rule: the frame has 8 bytes, so 9 is past the end, while -1 to 2
    // does have the length of three. The frame comes back unchanged in all three cases.
    EXPECT_EQ(info.replaceVendorIpmiCmd(frame, 6, 9), frame);   // end past the frame
    EXPECT_EQ(info.replaceVendorIpmiCmd(frame, -1, 2), frame);  // negative start
    EXPECT_EQ(info.replaceVendorIpmiCmd(frame, 5, 7), frame);   // not a span of three
    EXPECT_EQ(logs.count("Wrong parameter."), 3u);

    writeIni(R"({"Vendor_for_ipmi": []})");
    ProductInfo unknown(iniPath(), clock);
    // A valid span this time, but with no known id the bytes already in the frame are kept.
    EXPECT_EQ(unknown.replaceVendorIpmiCmd(frame, 5, 8), frame);
    EXPECT_EQ(unknown.currentVendorId(), ProductInfo::DEFAULT_VENDOR_IPMI_ID);
}

TEST_F(ProductInfoTest, ShippedFileHoldsNoIdYet) {
    ProductInfo info(iniPath(), clock);
    // Nothing was written by the test, so the install root itself supplies the file. An id in it
    // would keep the agent from asking the BMC.
    ASSERT_TRUE(root.exists(ProductInfo::PRODUCT_INI));
    EXPECT_TRUE(info.getVendorIpmiId().empty());
}

TEST(ProductInfoFormat, VendorBytesAreWrittenWithoutLeadingZeros) {
    EXPECT_EQ(ProductInfo::formatVendorByte(7), "0x7");
    EXPECT_EQ(ProductInfo::formatVendorByte(0), "0x0");
    EXPECT_EQ(ProductInfo::formatVendorByte(0xAB), "0xab");
    EXPECT_EQ(ProductInfo::parseVendorByte("0x7"), 7);
    // -1 is the error value, outside the byte range of 0 to 255: a prefix without digits, an empty
    // text and a sign are all refused.
    EXPECT_EQ(ProductInfo::parseVendorByte("0x"), -1);
    EXPECT_EQ(ProductInfo::parseVendorByte(""), -1);
    EXPECT_EQ(ProductInfo::parseVendorByte("-1"), -1);
}

}  // namespace
}  // namespace kelo
