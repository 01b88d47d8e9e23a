// The recording stand-in of libmeshprobe.so: the entry points the agent's
// binding calls, each recorded as one line ("register_eth_port 7 1 2 4")
// and answered with its scripted code; get_statistic_info fills the record
// set for the port, or answers "not registered" without one.
#include "meshprobe.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Stub {
    std::mutex lock;
    std::string calls;
    std::map<std::string, int> codes;
    std::map<uint32_t, MESHDETECT_STATISTIC_INFO_S> records;
};

Stub& stub() {
    static Stub s;
    return s;
}

int answer(const std::string& line, const char* call) {
    Stub& s = stub();
    std::lock_guard guard(s.lock);
    s.calls += line + "\n";
    const auto it = s.codes.find(call);
    return it == s.codes.end() ? 0 : it->second;
}

std::string words(const char* call, std::initializer_list<uint32_t> values) {
    std::string line = call;
    // Appended apart: a false -Wrestrict (GCC 12, -O3) otherwise.
    for (uint32_t v : values) {
        line += ' ';
        line += std::to_string(v);
    }
    return line;
}

}  // namespace

extern "C" {

int register_eth_port(uint32_t ifIndex, uint32_t mode, uint32_t slotId, uint32_t bladeNum) {
    return answer(words("register_eth_port", {ifIndex, mode, slotId, bladeNum}), "register_eth_port");
}

int set_time_config(uint32_t port, const MeshDetectSlidePeriodStruct* config) {
    if (config == nullptr) return answer(words("set_time_config", {port}), "set_time_config");
    return answer(words("set_time_config", {port, config->sendPktInterval, config->lostDetectTimeWindow,
                                            config->lostCleanTimeWindow, config->errDetectTimeWindow,
                                            config->errCleanTimeWindow}),
                  "set_time_config");
}

int set_enable_by_port(uint32_t ifIndex, uint32_t enable) {
    return answer(words("set_enable_by_port", {ifIndex, enable}), "set_enable_by_port");
}

int get_statistic_info(uint32_t port, MESHDETECT_STATISTIC_INFO_S* info) {
    const int code = answer(words("get_statistic_info", {port}), "get_statistic_info");
    if (code != 0) return code;
    Stub& s = stub();
    std::lock_guard guard(s.lock);
    const auto it = s.records.find(port);
    if (it == s.records.end() || info == nullptr) return MESHDETECT_ERR_NOT_REGISTERED;
    *info = it->second;
    return 0;
}

int unregister_eth_port(uint32_t ifIndex) {
    return answer(words("unregister_eth_port", {ifIndex}), "unregister_eth_port");
}

void stop_work(void) { answer("stop_work", "stop_work"); }

// --- Controls of the tests ------------------------------------------------------------

// The code every later call of that entry point answers.
void meshstub_script(const char* call, int code) {
    Stub& s = stub();
    std::lock_guard guard(s.lock);
    s.codes[call] = code;
}

// The record get_statistic_info fills for the port from now on.
void meshstub_set_record(uint32_t port, const MESHDETECT_STATISTIC_INFO_S* info) {
    Stub& s = stub();
    std::lock_guard guard(s.lock);
    s.records[port] = *info;
}

// The recorded calls, one line each, into buffer (cut at size - 1);
// answers the full length.
size_t meshstub_calls(char* buffer, size_t size) {
    Stub& s = stub();
    std::lock_guard guard(s.lock);
    if (size > 0) {
        const size_t n = s.calls.size() < size - 1 ? s.calls.size() : size - 1;
        std::memcpy(buffer, s.calls.data(), n);
        buffer[n] = '\0';
    }
    return s.calls.size();
}

// Calls, codes and records forgotten.
void meshstub_reset(void) {
    Stub& s = stub();
    std::lock_guard guard(s.lock);
    s.calls.clear();
    s.codes.clear();
    s.records.clear();
}

}  // extern "C"
