// Ethtool snapshots of the real veth end "va" of a test namespace with the
// real ethtool, the port kept in the registry's cache by the Nic timer and
// every snapshot asked for as the EthtoolLog timer asks for it.
#include "lib/Linux/nic/EthtoolLog.h"
#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/nic/tests/NicFixture.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;
using Linux::EthtoolLog;

class EthtoolSnapshots : public test::NicFixture {
protected:
    void SetUp() override {
        NicFixture::SetUp();
        EthtoolLog::resetForTest();
        BaseLibClass::setSleeperForTest([](Clock::Duration) {});
    }
    void TearDown() override {
        BaseLibClass::setSleeperForTest(nullptr);
        EthtoolLog::resetForTest();
        NicFixture::TearDown();
    }
    void setUpWorld() {
        Linux::Nic::registerClass();
        EthtoolLog::registerClass();
        keepPortOnVeth();
    }
    // One run of the EthtoolLog timer for the port, the call the registry
    // makes (getAllInfo at its first run for the port, the getter after).
    static void period(const std::string& id) {
        const Value run = LibAdapter::libTimerInterface("EthtoolLog", "Period", false, nullptr, nullptr, {Value(id)});
        EXPECT_EQ(run.value("status", Value()), 200) << run.dump();
    }
    std::string file(const std::string& id = test::PORT_ID) const { return root.file("log/ethtool_log/" + id); }
    std::string snapshot() const {
        std::ifstream in(file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static size_t separators(const std::string& text) {
        const std::string line(80, '-');
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
        return count;
    }
    static fs::perms mode(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }
};

TEST_F(EthtoolSnapshots, TenBlocksRewrittenOnAChange) {
    test::expectPassed(test::vethWorld().run([&] {
        setUpWorld();
        fs::create_directories(root.file("log/ethtool_log"));
        std::ofstream(root.file("log/ethtool_log/stale")) << "x";
        period(test::PORT_ID);
        EXPECT_FALSE(fs::exists(root.file("log/ethtool_log/stale"))) << "emptied at the first call";
        std::string text = snapshot();
        EXPECT_EQ(separators(text), 10u);
        for (const char* header : {"\nethtool va:\n", "\nethtool -a va:\n", "\nethtool -k va:\n", "\nethtool -l va:\n"})
            EXPECT_NE(text.find(header), std::string::npos) << header;
        const fs::perms expected = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
        EXPECT_EQ(mode(root.file("log/ethtool_log")), expected);
        EXPECT_EQ(mode(file()), expected);

        // A block of a query veth refuses keeps what it held.
        const std::string header = "ethtool -a va:\n";
        const size_t at = text.find(header) + header.size();
        text.insert(at, "kept pause text");
        std::ofstream(file(), std::ios::trunc) << text;
        test::LogCapture captured;
        period(test::PORT_ID);
        EXPECT_EQ(snapshot(), text) << "nothing changed, nothing written";

        ASSERT_EQ(test::runToolOutput({"/usr/sbin/ethtool", "-K", "va", "tso", "off"}).first, 0);
        period(test::PORT_ID);
        const std::string after = snapshot();
        EXPECT_NE(after, text);
        EXPECT_NE(after.find("ethtool -a va:\nkept pause text"), std::string::npos);
        EXPECT_NE(after.find("tcp-segmentation-offload: off"), std::string::npos);
        EXPECT_EQ(captured.countContaining("ethtool -k va result has changed, from '"), 1u);
        EXPECT_EQ(captured.countContaining("changes to '"), 1u);

        // A damaged snapshot is rewritten whole.
        const size_t last = after.rfind(std::string(80, '-'));
        std::ofstream(file(), std::ios::trunc) << after.substr(0, last);
        period(test::PORT_ID);
        EXPECT_EQ(separators(snapshot()), 10u);

        period(std::string(test::ROOT) + "_0000:3b:00.7");
        EXPECT_FALSE(fs::exists(file(std::string(test::ROOT) + "_0000:3b:00.7"))) << "no cached port, no file";
    }));
}

}  // namespace
}  // namespace kelo
