// The BMC's side of port mappings for tests that map a server: the IPMI
// channel answers the add and delete frames by the test's responder and
// records them; the collector base runs on a fake clock that its pauses move.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/foundation/process/IpmiTransport.h"
#include "lib/common/foundation/values/Clock.h"
#include "testsupport/FakeAgentRegistration.h"
#include "testsupport/FakeIpmiTransport.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::test {

struct MappedBmc {
    std::shared_ptr<FakeIpmiTransport> ipmi = std::make_shared<FakeIpmiTransport>();
    FakeClock clock;
    std::mutex mutex;
    std::vector<std::string> frames;  // "add" and "delete", in order

    MappedBmc() {
        BaseLibClass::resetClassStateForTest();
        BaseLibClass::setIsBMCV3ForTest([] { return false; });
        setIpmiTransport(ipmi);
        setAgentRegistration(std::make_shared<FakeAgentRegistration>());
        BaseLibClass::setClockForTest(&clock);
        BaseLibClass::setSleeperForTest([this](Clock::Duration d) { clock.advance(d); });
    }
    ~MappedBmc() {
        setIpmiTransport(nullptr);
        setAgentRegistration(nullptr);
        BaseLibClass::setSleeperForTest(nullptr);
        BaseLibClass::setClockForTest(nullptr);
        BaseLibClass::setIsBMCV3ForTest(nullptr);
        BaseLibClass::resetClassStateForTest();
    }
    // Adds answer 127.0.0.1 and the port add() gives; deletes call drop().
    void answer(std::function<uint16_t()> add, std::function<void()> drop) {
        ipmi->setResponder([this, add, drop](const IpmiFrame& frame) {
            if (frame.size() < 10 || frame[4] != BaseLibClass::CMD_PORT_MAPPING) return IpmiFrame{};
            const bool adding = frame[9] == 1;
            {
                std::lock_guard lock(mutex);
                frames.push_back(adding ? "add" : "delete");
            }
            if (adding) return portMappingAnswer({127, 0, 0, 1}, add());
            drop();
            return portMappingDeleteAnswer();
        });
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex);
        return frames;
    }
};

}  // namespace kelo::test
