// A live process that stands for a relay carrying a mapped port (a sleep),
// with the record the owner of a mapping keeps of it; end() kills and reaps
// it, as a relay that dies.
#pragma once

#include "lib/common/bmc/NetworkService.h"
#include "lib/common/foundation/process/ProcStat.h"
#include "testsupport/ProgramRun.h"

#include <csignal>
#include <memory>
#include <string>
#include <unistd.h>

namespace kelo::test {

class StandInRelay {
public:
    explicit StandInRelay(const std::string& program)
        : child_(std::make_unique<ProgramChild>(std::vector<std::string>{"/bin/sleep", "3600"}, STDOUT_FILENO)) {
        relay_ = {program, child_->pid(), processStartTime(child_->pid()).value_or("")};
    }
    ~StandInRelay() { end(); }
    StandInRelay(const StandInRelay&) = delete;
    StandInRelay& operator=(const StandInRelay&) = delete;

    const MappedRelay& relay() const { return relay_; }
    void end() {
        if (!child_) return;
        ::kill(child_->pid(), SIGKILL);
        child_->wait();
        child_.reset();
    }

private:
    std::unique_ptr<ProgramChild> child_;
    MappedRelay relay_;
};

}  // namespace kelo::test
