// The set-up every collector suite shares: a temporary install root, the
// collector base's class state forgotten, pauses that return at once, the
// recording IPMI channel installed and a BMC of the older generation.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "testsupport/FakeIpmiTransport.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace kelo::test {

class CollectorTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        BaseLibClass::resetClassStateForTest();
        BaseLibClass::setSleeperForTest([this](Clock::Duration d) {
            std::lock_guard lock(pausesMutex);
            pauses.push_back(d);
        });
        BaseLibClass::setIsBMCV3ForTest([] { return false; });
        setIpmiTransport(ipmi);
    }
    void TearDown() override {
        setIpmiTransport(nullptr);
        BaseLibClass::setSleeperForTest(nullptr);
        BaseLibClass::setIsBMCV3ForTest(nullptr);
        BaseLibClass::setClockForTest(nullptr);
        setAgentRegistration(nullptr);
        BaseLibClass::resetClassStateForTest();
    }
    std::vector<Clock::Duration> recordedPauses() {
        std::lock_guard lock(pausesMutex);
        return pauses;
    }

    TempInstallRoot root;
    std::shared_ptr<FakeIpmiTransport> ipmi = std::make_shared<FakeIpmiTransport>();
    std::mutex pausesMutex;
    std::vector<Clock::Duration> pauses;
};

// An answer frame: the head of the request, completion code, id, then data.
inline IpmiFrame oemAnswer(const std::vector<uint8_t>& data, uint8_t completion = 0,
                           std::array<uint8_t, 3> id = BaseLibClass::BUILTIN_MANUFACTURER_ID) {
    IpmiFrame a{1, 0, 0xC4, 0, 0x93, completion, id[0], id[1], id[2]};
    for (uint8_t b : data) a.push_back(b);
    a[1] = static_cast<uint8_t>(a.size() - 2);
    return a;
}

}  // namespace kelo::test
