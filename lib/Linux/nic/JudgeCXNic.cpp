/*
 * Remembers in two lists under one lock which ports have been judged and which of them are
 * ConnectX, so that the vendor id counts only at a port's first judgement.
 */
#include "lib/Linux/nic/JudgeCXNic.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kelo::Linux {
namespace {

struct State {
    std::mutex lock;
    std::vector<std::string> isCXRoCEModeItem;
    std::vector<std::string> recognizedItemList;
};

State& state() {
    static State s;
    return s;
}

bool holds(const std::vector<std::string>& list, const std::string& bdf) {
    return std::find(list.begin(), list.end(), bdf) != list.end();
}

void drop(std::vector<std::string>& list, const std::string& bdf) {
    list.erase(std::remove(list.begin(), list.end(), bdf), list.end());
}

}  // namespace

bool JudgeCXNic::isCXRoCEMode(const std::string& bdf, const std::string& vendorID) {
    std::lock_guard lock(state().lock);
    // A port already judged keeps its answer, whatever vendor id is passed now.
    if (!holds(state().recognizedItemList, bdf)) {
        if (vendorID == CX_VENDOR_ID) state().isCXRoCEModeItem.push_back(bdf);
        state().recognizedItemList.push_back(bdf);
    }
    return holds(state().isCXRoCEModeItem, bdf);
}

bool JudgeCXNic::isJudgedCXRoCE(const std::string& bdf) {
    std::lock_guard lock(state().lock);
    return holds(state().isCXRoCEModeItem, bdf);
}

void JudgeCXNic::clearCXRoCESffInfoFailedNicItem(const std::string& bdf) {
    std::lock_guard lock(state().lock);
    if (!holds(state().isCXRoCEModeItem, bdf)) return;
    // Both entries must go: with only this one dropped, the port would still count as recognized
    // and isCXRoCEMode would answer false instead of judging it again.
    drop(state().isCXRoCEModeItem, bdf);
    drop(state().recognizedItemList, bdf);
}

void JudgeCXNic::resetForTest() {
    std::lock_guard lock(state().lock);
    state().isCXRoCEModeItem.clear();
    state().recognizedItemList.clear();
}

}  // namespace kelo::Linux
