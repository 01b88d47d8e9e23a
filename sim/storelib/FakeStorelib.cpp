// Stand-in for one file of the storage vendor's management library: one
// entry function taking the 40-byte command block. Built five times, once
// per library file (FAKE_LIBRARY_NAME, FAKE_ENTRY, FAKE_SLOT), each with
// its own state.
//
// It answers INIT_LIB (0,0), the controller list (0,3), event registration
// (0,1) and unregistration (0,2), close (0,9) and the event sequence (7,0);
// its controllers are slot << 24 | n. Events come from threads of its own
// after each registration, to every registration still standing.
//
// Scenario: <root>/config/fake_storelib.json, <root> being the folder above
// the one this file was loaded from, read at every command:
//   { "<library file name>": {
//       "controllers": 1, "simulation": false,
//       "commands": [ {"type": 0, "cmd": 0, "call": 1, "status": 0, "delayMs": 0} ],
//       "events": 0, "badEvents": 0, "eventList": [] } }
// "eventList" holds events delivered to the new registration before its
// command answers, so they wait in the caller's queue when registration
// returns: {"ctrl": n (controller slot << 24 | n), "code", "argType",
// "pd": [enclosure, slot], "ld": target id}.
// A command entry matches its type and cmd, and the nth call of that pair
// when "call" is given; its delay runs first, then a non-zero status is
// answered instead of the command. Every command block is logged to
// <root>/log/fake_storelib.log.
//
// Queries (controller, logical and physical drives, battery, DCMD frames,
// topology, SMP) are answered from "replies", the first entry matching:
//   {"type": 1, "cmd": 0, "ctrl": id, "pd": device, "ld": target,
//    "opcode": DCMD opcode, "when": [{"at": n, "u32": v}] on the data sent,
//    the fixture of ReplyBuilder.h, then "status" answered (default 0)}
// A command these do not answer gets 0x8019. A DCMD fixture fills the
// frame's data buffer, an SMP fixture the response area (which also echoes
// the PHY asked for at 9); every SMP request frame is logged. The locate LED
// (2,8)/(2,9) is kept per controller and drive in the JSON file
// "ledStateFile" of the scenario (default log/fake_storelib_leds.json).
//
// Drives behind the controller: "drives": [{"ctrl": id, "pd": device,
// "drive": <virtual-drive fixture of sim/vdrive>}] answers the SCSI
// pass-through (6,0) and the STP pass-through (6,2) of that drive from the
// drive model, after checking the request form: the 64-byte SCSI header
// (device at 0, CDB length at 11, CDB at 12, sense at 28, data length at
// 60, data from 64) and the STP record (device at 0, register frame at 8,
// frame length 20 at 32, data length at 36, reply frame written at 40,
// data from 60). A malformed request or a command the drive refuses with
// no data answers 0x8001; an STP command the drive aborts does too.
#include "native/libdiskagent/include/diskagent.h"
#include "sim/storelib/ReplyBuilder.h"
#include "sim/vdrive/VirtualDrive.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <scsi/sg.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#define FAKE_EXPORT __attribute__((visibility("default")))

extern "C" FAKE_EXPORT int FAKE_ENTRY(STORELIB_CMD_S* command);

namespace {

constexpr int kStatusFailed = 0x8001;
constexpr int kStatusBadController = 0x800A;
constexpr int kStatusUnknownCommand = 0x8019;
constexpr uint32_t kBadEventStatus = 1;

struct Registration {
    uint32_t id;
    STORELIB_AEN_CALLBACK callback;
};

// Never destroyed: a worker thread of the caller may still be inside a
// command while the process ends.
struct FakeState {
    std::mutex lock;
    std::map<unsigned, unsigned> calls;
    std::vector<Registration> registrations;
    uint32_t nextRegistrationId = FAKE_SLOT * 1000u + 1;
    uint32_t newestSeq = 0;
    std::vector<std::thread> emitters;
    std::atomic<bool> stopping{false};
};

FakeState& state() {
    static FakeState* fake = new FakeState;
    return *fake;
}

std::string installRoot() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&FAKE_ENTRY), &info) == 0 || info.dli_fname == nullptr) return "";
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr) return "";
    std::string path = resolved;
    for (int up = 0; up < 2; ++up) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) return "";
        path.resize(slash);
    }
    return path;
}

nlohmann::json scenario(const std::string& root) {
    std::ifstream in(root + "/config/fake_storelib.json");
    if (!in) return nlohmann::json::object();
    const auto all = nlohmann::json::parse(in, nullptr, false);
    if (!all.is_object()) return nlohmann::json::object();
    const auto mine = all.find(FAKE_LIBRARY_NAME);
    return mine != all.end() && mine->is_object() ? *mine : nlohmann::json::object();
}

void logLine(const std::string& root, const std::string& text) {
    const std::string path = root + "/log/fake_storelib.log";
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return;
    const std::string line = text + "\n";
    const ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

uint32_t controllerCount(const nlohmann::json& mine) {
    const auto count = mine.value("controllers", 1);
    return static_cast<uint32_t>(std::clamp(count, 0, STORELIB_MAX_CONTROLLERS));
}

int fillControllerList(const STORELIB_CMD_S* command, const nlohmann::json& mine) {
    if (command->pData == nullptr || command->dataSize < sizeof(STORELIB_CTRL_LIST_S)) return kStatusFailed;
    auto* list = static_cast<STORELIB_CTRL_LIST_S*>(command->pData);
    std::memset(list, 0, sizeof *list);
    list->count = static_cast<uint16_t>(controllerCount(mine));
    list->simulation = mine.value("simulation", false) ? 1 : 0;
    for (uint32_t n = 0; n < list->count; ++n) list->ctrlId[n] = (uint32_t{FAKE_SLOT} << 24) | n;
    return 0;
}

void deliver(SL_EVENT_DETAIL_T event) {
    std::vector<Registration> targets;
    {
        std::lock_guard<std::mutex> hold(state().lock);
        targets = state().registrations;
    }
    for (const auto& target : targets) {
        event.registrationId = target.id;
        target.callback(&event);
    }
}

void emitEvents(uint32_t bad, uint32_t good) {
    for (uint32_t i = 0; i < bad + good && !state().stopping.load(); ++i) {
        SL_EVENT_DETAIL_T event{};
        event.ctrlId = uint32_t{FAKE_SLOT} << 24;
        if (i < bad) {
            event.status = kBadEventStatus;
        } else {
            std::lock_guard<std::mutex> hold(state().lock);
            event.evtDetail.seqNum = ++state().newestSeq;
        }
        std::snprintf(event.evtDetail.description, sizeof event.evtDetail.description, "%s event %u",
                      FAKE_LIBRARY_NAME, event.evtDetail.seqNum);
        deliver(event);
    }
}

// The scripted events of the scenario, to the one callback just registered.
void deliverScripted(const nlohmann::json& mine, STORELIB_AEN_CALLBACK callback, uint32_t registrationId,
                     const std::string& root) {
    const auto list = mine.find("eventList");
    if (list == mine.end() || !list->is_array()) return;
    for (const auto& spec : *list) {
        if (!spec.is_object()) continue;
        SL_EVENT_DETAIL_T event{};
        event.ctrlId = (uint32_t{FAKE_SLOT} << 24) | spec.value("ctrl", 0u);
        event.registrationId = registrationId;
        {
            std::lock_guard<std::mutex> hold(state().lock);
            event.evtDetail.seqNum = ++state().newestSeq;
        }
        event.evtDetail.code = spec.value("code", 0u);
        event.evtDetail.argType = static_cast<uint8_t>(spec.value("argType", 0u));
        const auto pd = spec.find("pd");
        if (pd != spec.end() && pd->is_array() && pd->size() == 2) {
            event.evtDetail.args.pd.enclIndex = (*pd)[0].get<uint8_t>();
            event.evtDetail.args.pd.slotNumber = (*pd)[1].get<uint8_t>();
        }
        if (spec.contains("ld")) event.evtDetail.args.ld.targetId = spec.value("ld", uint16_t{0});
        std::snprintf(event.evtDetail.description, sizeof event.evtDetail.description, "%s event %u",
                      FAKE_LIBRARY_NAME, event.evtDetail.seqNum);
        callback(&event);
        logLine(root, std::string(FAKE_LIBRARY_NAME) + " event code=" + hex(event.evtDetail.code) +
                          " seq=" + std::to_string(event.evtDetail.seqNum));
    }
}

void stopEmitters() {
    std::vector<std::thread> emitters;
    {
        std::lock_guard<std::mutex> hold(state().lock);
        emitters.swap(state().emitters);
    }
    state().stopping = true;
    for (auto& emitter : emitters) emitter.join();
    state().stopping = false;
}

int registerEvents(const STORELIB_CMD_S* command, const nlohmann::json& mine, const std::string& root) {
    const bool shortForm = command->dataSize == sizeof(STORELIB_AEN_SHORT_REPLY_S);
    if (command->param.record == nullptr || command->pData == nullptr ||
        (!shortForm && command->dataSize != sizeof(STORELIB_AEN_REPLY_S))) {
        return kStatusFailed;
    }
    const auto* input = static_cast<const STORELIB_AEN_REGISTER_S*>(command->param.record);
    STORELIB_AEN_CALLBACK callback = nullptr;
    std::memcpy(&callback,
                static_cast<const uint8_t*>(command->param.record) +
                    (shortForm ? STORELIB_AEN_SHORT_CALLBACK_AT : offsetof(STORELIB_AEN_REGISTER_S, callback)),
                sizeof callback);
    if (callback == nullptr) return kStatusFailed;
    const uint32_t listed = std::min<uint32_t>(input->count, shortForm ? STORELIB_AEN_SHORT_CTRLS : STORELIB_MAX_CONTROLLERS);
    size_t active = 0;
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> hold(state().lock);
        id = state().nextRegistrationId++;
        state().registrations.push_back({id, callback});
        active = state().registrations.size();
    }
    if (shortForm) {
        auto* reply = static_cast<STORELIB_AEN_SHORT_REPLY_S*>(command->pData);
        reply->count = listed;
        for (uint32_t i = 0; i < listed; ++i) reply->ctrlId[i] = input->ctrl[i].ctrlId;
        reply->registrationId = id;
    } else {
        auto* reply = static_cast<STORELIB_AEN_REPLY_S*>(command->pData);
        reply->count = listed;
        for (uint32_t i = 0; i < listed; ++i) reply->ctrlId[i] = input->ctrl[i].ctrlId;
        reply->registrationId = id;
    }
    logLine(root, std::string(FAKE_LIBRARY_NAME) + " registered id=" + std::to_string(id) +
                      " active=" + std::to_string(active) + " controllers=" + std::to_string(listed));
    deliverScripted(mine, callback, id, root);
    const auto bad = static_cast<uint32_t>(std::max(0, mine.value("badEvents", 0)));
    const auto good = static_cast<uint32_t>(std::max(0, mine.value("events", 0)));
    if (bad + good > 0) {
        std::lock_guard<std::mutex> hold(state().lock);
        state().emitters.emplace_back(emitEvents, bad, good);
    }
    return 0;
}

int unregisterEvents(const STORELIB_CMD_S* command) {
    std::lock_guard<std::mutex> hold(state().lock);
    auto& all = state().registrations;
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&](const Registration& r) { return r.id == command->param.value; });
    if (found == all.end()) return kStatusBadController;
    all.erase(found);
    return 0;
}

// Where a command's reply goes: the data block, a DCMD frame's buffer, or
// an SMP exchange's response area.
struct ReplyArea {
    uint8_t* sent = nullptr;  // what "when" looks at
    size_t sentSize = 0;
    uint8_t* reply = nullptr;
    size_t replySize = 0;
};

ReplyArea replyArea(const STORELIB_CMD_S* command) {
    ReplyArea area;
    auto* data = static_cast<uint8_t*>(command->pData);
    if (data == nullptr) return area;
    if (command->cmdType == 6 && command->cmd == 3) {
        if (command->dataSize < sizeof(STORELIB_DCMD_FRAME_S)) return area;
        const auto* frame = static_cast<const STORELIB_DCMD_FRAME_S*>(command->pData);
        area.sent = area.reply = static_cast<uint8_t*>(frame->pData);
        area.sentSize = area.replySize = area.reply != nullptr ? frame->dataLength : 0;
        return area;
    }
    if (command->cmdType == 6 && command->cmd == 1) {
        uint32_t response = 0;
        uint32_t request = 0;
        std::memcpy(&response, data + 16, sizeof response);
        std::memcpy(&request, data + 20, sizeof request);
        area.sent = data;
        area.sentSize = 24 + size_t{response} + request;
        area.reply = data + 24;
        area.replySize = response;
        return area;
    }
    area.sent = area.reply = data;
    area.sentSize = area.replySize = command->dataSize;
    return area;
}

uint32_t dcmdOpcode(const STORELIB_CMD_S* command) {
    if (command->cmdType != 6 || command->cmd != 3 || command->pData == nullptr ||
        command->dataSize < sizeof(STORELIB_DCMD_FRAME_S)) {
        return 0;
    }
    return static_cast<const STORELIB_DCMD_FRAME_S*>(command->pData)->opcode;
}

bool matches(const nlohmann::json& rule, const STORELIB_CMD_S* command, const ReplyArea& area) {
    if (!rule.is_object() || rule.value("type", -1) != command->cmdType || rule.value("cmd", -1) != command->cmd) {
        return false;
    }
    if (rule.contains("ctrl") && rule.value("ctrl", 0u) != command->ctrlId) return false;
    if (rule.contains("pd") && rule.value("pd", 0u) != command->pdDeviceId) return false;
    if (rule.contains("ld") && rule.value("ld", 0u) != command->ldTargetId) return false;
    if (rule.contains("opcode") && rule.value("opcode", 0u) != dcmdOpcode(command)) return false;
    for (const auto& condition : rule.value("when", nlohmann::json::array())) {
        const auto offset = condition.value("at", size_t{0});
        uint32_t value = 0;
        if (area.sent == nullptr || offset + sizeof value > area.sentSize) return false;
        std::memcpy(&value, area.sent + offset, sizeof value);
        if (value != condition.value("u32", 0u)) return false;
    }
    return true;
}

std::string hexBytes(const uint8_t* bytes, size_t count) {
    std::string text;
    char one[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(one, sizeof one, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += one;
    }
    return text;
}

void logSmpRequest(const STORELIB_CMD_S* command, const ReplyArea& area, const std::string& root) {
    uint64_t sas = 0;
    uint32_t request = 0;
    std::memcpy(&sas, area.sent, sizeof sas);
    std::memcpy(&request, area.sent + 20, sizeof request);
    char head[64];
    std::snprintf(head, sizeof head, "smp ctrl=0x%08x sas=0x%016llx request=", command->ctrlId,
                  static_cast<unsigned long long>(sas));
    logLine(root, head + hexBytes(area.reply + area.replySize, request));
}

int setLed(const STORELIB_CMD_S* command, const nlohmann::json& mine, const std::string& root) {
    const std::string path = root + "/" + mine.value("ledStateFile", std::string("log/fake_storelib_leds.json"));
    std::lock_guard<std::mutex> hold(state().lock);
    nlohmann::json leds = nlohmann::json::object();
    if (std::ifstream in(path); in) {
        leds = nlohmann::json::parse(in, nullptr, false);
        if (!leds.is_object()) leds = nlohmann::json::object();
    }
    const std::string key = hex(command->ctrlId) + ":" + std::to_string(command->pdDeviceId);
    leds[key] = {{"on", command->cmd == 8}, {"parameter", command->cmd == 8 ? command->param.value : 0u}};
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) return kStatusFailed;
        out << leds.dump();
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : kStatusFailed;
}

int answerQuery(STORELIB_CMD_S* command, const nlohmann::json& mine, const std::string& root) {
    if (command->cmdType == 2 && (command->cmd == 8 || command->cmd == 9)) return setLed(command, mine, root);
    const ReplyArea area = replyArea(command);
    const bool smp = command->cmdType == 6 && command->cmd == 1;
    if (smp) {
        if (area.sent == nullptr || command->dataSize != 24 || area.replySize < 10) return kStatusFailed;
        logSmpRequest(command, area, root);
    }
    for (const auto& rule : mine.value("replies", nlohmann::json::array())) {
        if (!matches(rule, command, area)) continue;
        if (area.reply != nullptr) kelo::fake::ReplyWriter(area.reply, area.replySize).apply(rule);
        if (smp && area.sentSize >= 24 + area.replySize + 10) area.reply[9] = area.reply[area.replySize + 9];
        return rule.value("status", 0);
    }
    return kStatusUnknownCommand;
}

// The virtual drive the scenario puts at this controller and device.
std::optional<kelo::vdrive::VirtualDrive> driveAt(const nlohmann::json& mine, uint32_t ctrlId, uint32_t device) {
    for (const auto& entry : mine.value("drives", nlohmann::json::array())) {
        if (!entry.is_object() || entry.value("ctrl", 0u) != ctrlId || entry.value("pd", 0u) != device) continue;
        const auto drive = entry.find("drive");
        if (drive == entry.end()) return std::nullopt;
        return kelo::vdrive::VirtualDrive::parse(drive->dump());
    }
    return std::nullopt;
}

constexpr size_t kScsiHeader = 64;
constexpr size_t kStpHeader = 60;

uint32_t u32At(const uint8_t* data, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, data + at, sizeof value);
    return value;
}

int scsiPassThrough(STORELIB_CMD_S* command, const kelo::vdrive::VirtualDrive& drive) {
    auto* data = static_cast<uint8_t*>(command->pData);
    if (data == nullptr || command->dataSize < kScsiHeader) return kStatusFailed;
    const uint32_t length = u32At(data, 60);
    const uint8_t cdbLength = data[11];
    if (length > command->dataSize - kScsiHeader ||
        (cdbLength != 6 && cdbLength != 10 && cdbLength != 12 && cdbLength != 16)) {
        return kStatusFailed;
    }
    uint16_t timeout = 0;
    std::memcpy(&timeout, data + 8, sizeof timeout);
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.cmdp = data + 12;
    header.cmd_len = cdbLength;
    header.dxfer_direction = length == 0 ? SG_DXFER_NONE : SG_DXFER_FROM_DEV;
    header.dxferp = data + kScsiHeader;
    header.dxfer_len = length;
    header.sbp = data + 28;
    header.mx_sb_len = 32;
    header.timeout = timeout;
    std::memset(data + 28, 0, 32);
    if (drive.answer(header) != 0) return kStatusFailed;
    data[10] = header.status;
    const uint32_t returned = length - static_cast<uint32_t>(std::clamp(header.resid, 0, static_cast<int>(length)));
    std::memcpy(data + 60, &returned, sizeof returned);
    return 0;
}

// The register frame goes to the drive as ATA PASS-THROUGH (16) with the
// registers asked back, which become the device-to-host frame.
int stpPassThrough(STORELIB_CMD_S* command, const kelo::vdrive::VirtualDrive& drive) {
    auto* data = static_cast<uint8_t*>(command->pData);
    if (data == nullptr || command->dataSize < kStpHeader) return kStatusFailed;
    const uint8_t* fis = data + 8;
    const uint32_t length = u32At(data, 36);
    if (fis[0] != 0x27 || u32At(data, 32) != 20 || length > command->dataSize - kStpHeader) return kStatusFailed;
    uint8_t cdb[16] = {0x85, static_cast<uint8_t>(length == 0 ? 0x06 : 0x08), static_cast<uint8_t>(length == 0 ? 0x20 : 0x2F),
                       0, fis[3], 0, fis[12], 0, fis[4], 0, fis[5], 0, fis[6], fis[7], fis[2], 0};
    uint8_t sense[32] = {};
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.cmdp = cdb;
    header.cmd_len = sizeof cdb;
    header.dxfer_direction = length == 0 ? SG_DXFER_NONE : SG_DXFER_FROM_DEV;
    header.dxferp = data + kStpHeader;
    header.dxfer_len = length;
    header.sbp = sense;
    header.mx_sb_len = sizeof sense;
    if (drive.answer(header) != 0) return kStatusFailed;
    const uint32_t returned = length - static_cast<uint32_t>(std::clamp(header.resid, 0, static_cast<int>(length)));
    std::memcpy(data + 36, &returned, sizeof returned);
    const uint8_t* registers = sense + 8;
    if (header.sb_len_wr < 22 || sense[0] != 0x72 || registers[0] != 0x09) return kStatusFailed;
    uint8_t* reply = data + 40;
    std::memset(reply, 0, 20);
    reply[0] = 0x34;
    reply[2] = registers[13];
    reply[3] = registers[3];
    reply[4] = registers[7];
    reply[5] = registers[9];
    reply[6] = registers[11];
    reply[7] = registers[12];
    reply[12] = registers[5];
    const bool good = (sense[1] == 0x00 || sense[1] == 0x01) && (registers[13] & 0x01) == 0;
    return good ? 0 : kStatusFailed;
}

int answerDrive(STORELIB_CMD_S* command, const nlohmann::json& mine, bool* answered) {
    *answered = false;
    const auto* data = static_cast<const uint8_t*>(command->pData);
    if (command->cmdType != 6 || (command->cmd != 0 && command->cmd != 2) || data == nullptr || command->dataSize < 2) {
        return 0;
    }
    uint32_t device = command->cmd == 2 ? data[0] : static_cast<uint32_t>(data[0] | data[1] << 8);
    const auto drive = driveAt(mine, command->ctrlId, device);
    if (!drive) return 0;
    *answered = true;
    return command->cmd == 0 ? scsiPassThrough(command, *drive) : stpPassThrough(command, *drive);
}

int answer(STORELIB_CMD_S* command, const nlohmann::json& mine, const std::string& root) {
    bool answered = false;
    const int driveStatus = answerDrive(command, mine, &answered);
    if (answered) return driveStatus;
    switch ((command->cmdType << 8) | command->cmd) {
        case 0x0000:
        case 0x0003:
            return fillControllerList(command, mine);
        case 0x0001:
            return registerEvents(command, mine, root);
        case 0x0002:
            return unregisterEvents(command);
        case 0x0009:
            stopEmitters();
            {
                std::lock_guard<std::mutex> hold(state().lock);
                state().registrations.clear();
            }
            return 0;
        case 0x0700: {
            if (command->pData == nullptr || command->dataSize < sizeof(STORELIB_EVT_SEQ_INFO_S)) return kStatusFailed;
            std::lock_guard<std::mutex> hold(state().lock);
            static_cast<STORELIB_EVT_SEQ_INFO_S*>(command->pData)->newestSeqNum = state().newestSeq;
            return 0;
        }
        default:
            return answerQuery(command, mine, root);
    }
}

// The injected status of this call, after its delay; 0 when none.
int injected(const STORELIB_CMD_S* command, const nlohmann::json& mine) {
    unsigned call = 0;
    {
        std::lock_guard<std::mutex> hold(state().lock);
        call = ++state().calls[(command->cmdType << 8) | command->cmd];
    }
    const auto commands = mine.find("commands");
    if (commands == mine.end() || !commands->is_array()) return 0;
    const ReplyArea area = replyArea(command);
    for (const auto& rule : *commands) {
        if (!matches(rule, command, area)) continue;
        if (rule.contains("call") && rule.value("call", 0u) != call) continue;
        const int delayMs = rule.value("delayMs", 0);
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        return rule.value("status", 0);
    }
    return 0;
}

__attribute__((destructor)) void stopAtUnload() { stopEmitters(); }

}  // namespace

extern "C" FAKE_EXPORT int FAKE_ENTRY(STORELIB_CMD_S* command) {
    if (command == nullptr) return kStatusFailed;
    const std::string root = installRoot();
    const auto mine = scenario(root);
    logLine(root, std::string(FAKE_LIBRARY_NAME) + " type=" + std::to_string(command->cmdType) +
                      " cmd=" + std::to_string(command->cmd) + " ctrl=" + hex(command->ctrlId) +
                      " size=" + std::to_string(command->dataSize));
    const int status = injected(command, mine);
    if (status != 0) return status;
    return answer(command, mine, root);
}
