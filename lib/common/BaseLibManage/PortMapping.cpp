// Port mapping on the BMC: a destination the host must reach through the BMC
// is mapped to a BMC-side address and port by an OEM request; in
// character-device mode a local forwarding port leads there as well.
#include "lib/common/BaseLibManage/BaseLibClass.h"

#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/bmc/IpmiFrame.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>
#include <map>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// One mapped destination. count is the number of creates not yet matched by a delete, 0 once
// deletePending is set; record is what callers of createMappingPort receive, with the local port
// in it where one was made.
struct MappingEntry {
    int64_t count = 0;
    Value record;
    // The last reference is gone and its local port stopped, but the BMC did
    // not confirm the delete: the next delete sends it again, and creates of
    // any destination wait until it is through.
    bool deletePending = false;
    // The record as the BMC answered it, before a local port led there.
    Value bmcRecord;
    // The relays that carry the local port (character-device mode).
    MappedRelays relays;
};

// Two locks: portMapMutex guards the table and stays held through BMC requests and relay starts,
// which take serviceMutex inside it. Code that holds serviceMutex must therefore not go for
// portMapMutex.
struct PortMapState {
    std::mutex portMapMutex;
    std::map<std::string, MappingEntry> portMapDict;

    std::mutex serviceMutex;
    // The outcome of the one look-up; Unavailable is remembered just as Found is, until the test
    // reset.
    enum class Service { NotLooked, Unavailable, Found } service = Service::NotLooked;
    std::shared_ptr<Collector> serviceOwner;
    std::shared_ptr<NetworkServiceApi> NetworkServiceObject;
};

PortMapState& state() {
    static PortMapState s;
    return s;
}

// The address goes into the key as it was written, so two spellings of one IPv6 address are two
// destinations: a delete must use the spelling of its create.
std::string mapKey(const Value& ip, const Value& port) { return kelo::format("%s:%s", ip, port); }

Value keyList(const std::map<std::string, MappingEntry>& table) {
    Value keys = Value::array();
    for (const auto& [key, entry] : table) keys.push_back(key);
    return keys;
}

Value byteList(const IpmiFrame& bytes) {
    Value list = Value::array();
    for (uint8_t b : bytes) list.push_back(b);
    return list;
}

// Four upper-case digits with leading zeros kept: 0xFE, 0x80 gives "FE80" and 0x00, 0x01 gives
// "0001".
std::string hexGroup(uint8_t high, uint8_t low) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : {high, low}) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// The record of the entry leads to the BMC's side, through a local port
// of the network service in character-device mode, whose relays the entry
// keeps.
void carryLocally(MappingEntry& entry) {
    // Starts from bmcRecord and not from record: once a local port was made, record's ServerPort
    // is that local port, and a remake would ask for a relay to it instead of to the BMC's port.
    entry.record = BaseLibClass::translateNetworkInfo(entry.bmcRecord);
    entry.relays.clear();
    // OrigServerPort is there only if translateNetworkInfo put a local port in; without it the
    // entry keeps no relays.
    const auto orig = entry.record.find("OrigServerPort");
    const Value local = entry.record.value("ServerPort", Value());
    if (orig != entry.record.end() && local.is_string())
        entry.relays = BaseLibClass::mappedRelays(true, *orig, local.get<std::string>());
}

// The relay manager starts relays and keeps nothing of them, so a relay
// that died would leave the local port dead for as long as the mapping
// lives: its next use makes the port again.
void remakeEndedRelay(const std::string& key, MappingEntry& entry) {
    const auto ended = endedRelay(entry.relays);
    if (!ended) return;
    logger().warning("The %s (process %d) of port mapping %s ended; its local port %s is made again.", ended->program,
                     ended->pid, key, entry.record.value("ServerPort", Value()));
    // The port's relay forwards to the port of the cdevrelay that ended,
    // which a new one need not get: both are made anew.
    if (ended->program == MappedRelay::CDEV_RELAY) BaseLibClass::deleteNetworkInfo(entry.record);
    // If no local port comes back this time, the record falls back to the BMC's own address and
    // port.
    carryLocally(entry);
}

}  // namespace

void resetPortMappingForTest() {
    auto& s = state();
    {
        std::lock_guard lock(s.portMapMutex);
        s.portMapDict.clear();
    }
    std::lock_guard lock(s.serviceMutex);
    s.service = PortMapState::Service::NotLooked;
    s.serviceOwner.reset();
    s.NetworkServiceObject.reset();
}

// Waits while a create or delete is talking to the BMC, as both hold the same lock. An entry whose
// delete is pending shows with count 0.
Value BaseLibClass::portMapDict() {
    auto& s = state();
    std::lock_guard lock(s.portMapMutex);
    Value table = Value::object();
    for (const auto& [key, entry] : s.portMapDict) table[key] = Value::array({entry.count, entry.record});
    return table;
}

// Checks the destination, sends one add or delete request and checks that the answer's address
// family fits the agent. It does not touch the table; counting and retries are up to
// createMappingPort and deleteMappingPort. Each refusal is a 400 pair; success is the pair from
// responseMappingPort.
ResultPair BaseLibClass::requstMappingPort(bool add, const Value& dstIP, const Value& dstPort) {
    if (!dstIP.is_string()) {
        logger().error("Server IP or port is invalid.");
        return {400, "Server IP or port is invalid."};
    }
    // Stays empty for a port that is neither text nor integer; the range check below then refuses
    // it.
    std::optional<int64_t> port;
    if (dstPort.is_string()) {
        const std::string& t = dstPort.get_ref<const std::string&>();
        if (!text::allDigits(t)) {
            logger().error("Server port is invalid.");
            return {400, "Server port is invalid."};
        }
        port = text::toInt<int64_t>(t);  // none beyond 64 bits: out of range below
    } else if (dstPort.is_number_integer()) {
        port = dstPort.get<int64_t>();
    }

    const std::string& address = dstIP.get_ref<const std::string&>();
    const bool dstIsV6 = address.find(':') != std::string::npos;
    const auto registration = agentRegistration();
    std::vector<uint8_t> dstBytes;
    std::vector<uint8_t> ownAddress;
    // Without a registration dstBytes stays empty, so the length check below refuses the address.
    if (registration) {
        dstBytes = dstIsV6 ? registration->ip6strToList(address) : registration->ip4strToList(address);
        ownAddress = registration->Kelo_IP_ARRAY();
    }
    // A list of another length than the family's is no address: a part left
    // out would shift the bytes that follow it in the frame. A port outside
    // 1..65535 would go out cut to 16 bits and map some other port.
    if (dstBytes.size() != (dstIsV6 ? 16u : 4u) || !port || *port <= 0 || *port > 65535) {
        const std::string message = kelo::format("Server IP or port is invalid(%r/%r).", dstIP, dstPort);
        logger().error("%s", message);
        return {400, message};
    }

    // The unset bytes stay 0. Byte 9 tells add from delete, 11 is the family of the agent's
    // address and 12-27 the address, 30 is the destination's family and 31-46 its address, 47-48
    // the port.
    IpmiFrame frame(49, 0);
    frame[0] = 1;
    frame[1] = 47;
    frame[2] = ipmi::netFnByte(ipmi::NETFN_OEM);
    frame[3] = 0x3F;
    frame[4] = CMD_PORT_MAPPING;
    frame = putManufacturerId(std::move(frame), 5);
    frame[8] = SUBCMD_PORT_MAPPING;
    frame[9] = add ? 1 : 0;
    frame[10] = 0xFF;
    frame[11] = ownAddress.size() > 4 ? 1 : 0;
    // An IPv4 address fills the first 4 of the 16 bytes. The limit of 16 keeps a longer list out
    // of byte 28 and those after it.
    for (size_t i = 0; i < ownAddress.size() && i < 16; ++i) frame[12 + i] = ownAddress[i];
    frame[28] = 0xFF;
    frame[29] = 0xFF;
    frame[30] = dstIsV6 ? 1 : 0;
    for (size_t i = 0; i < dstBytes.size(); ++i) frame[31 + i] = dstBytes[i];
    // High byte first: port 8443 (0x20FB) goes out as 0x20, 0xFB.
    frame[47] = static_cast<uint8_t>((*port >> 8) & 0xFF);
    frame[48] = static_cast<uint8_t>(*port & 0xFF);

    const std::string destination = kelo::format("%s:%s", address, *port);
    if (add) logger().info("Request adding port mapping to [%s]", destination);
    else logger().info("Request deleting port mapping to [%s]", destination);

    const IpmiFrame resp = sendIpmiCmd(frame);
    // The answer is read up to byte 27, the low byte of the mapped port; a shorter or empty one is
    // refused before it is indexed.
    if (resp.size() < 28) {
        const std::string message = kelo::format("Port mapping response is invalid [%r].", byteList(resp));
        logger().error("%s", message);
        return {400, message};
    }
    // Byte 9 of the answer is the family of the mapped address, 0 for IPv4. It has to match the
    // agent's own family, not the destination's, so an IPv4 agent can have an IPv6 destination
    // mapped. Deletes pass the same check.
    const bool agentIsV4 = registration ? registration->Kelo_ISIPV4() : true;
    if (!agentIsV4 && resp[9] == 0) {
        const std::string message = kelo::format(
            "Port mapping failed, Kelo is IPv6, not match to Tarn mapping reply:[%r].", byteList(resp));
        logger().error("%s", message);
        return {400, message};
    }
    if (agentIsV4 && resp[9] != 0) {
        const std::string message = kelo::format(
            "Port mapping failed, Kelo is IPv4, not match to Tarn mapping reply:[%r].", byteList(resp));
        logger().error("%s", message);
        return {400, message};
    }
    return responseMappingPort(resp, add, dstIP, dstPort);
}

ResultPair BaseLibClass::responseMappingPort(const IpmiFrame& resp, bool add, const Value& dstIP,
                                             const Value& dstPort) {
    // Bytes 5-8 of the answer must be a zero followed by the manufacturer id that
    // putManufacturerId also puts in the request; with the built-in id that is 00 E9 7D 00.
    const IpmiFrame expected = putManufacturerId(IpmiFrame{0, 0, 0, 0}, 1);
    if (resp.size() < 28 || !std::equal(expected.begin(), expected.end(), resp.begin() + 5)) {
        const std::string message = kelo::format("Port mapping response error:[%r].", byteList(resp));
        logger().error("%s", message);
        return {400, message};
    }
    // A delete is answered with a message only; the address and port bytes matter to an add alone.
    if (!add) {
        const std::string message = kelo::format("Delete port mapping to [%s:%s] successfully.", dstIP, dstPort);
        logger().info("%s", message);
        return {200, message};
    }
    std::string mappedAddress;
    if (resp[9] == 0) {
        mappedAddress = kelo::format("%d.%d.%d.%d", resp[10], resp[11], resp[12], resp[13]);
    } else {
        // Bytes 10-25 make eight groups, written in full without "::" shortening.
        std::vector<std::string> groups;
        for (size_t i = 10; i < 26; i += 2) groups.push_back(hexGroup(resp[i], resp[i + 1]));
        mappedAddress = text::join(groups, ":");
    }
    // High byte first: 0x1F, 0x90 gives "8080". The port is kept as text, the form carryLocally
    // expects of ServerPort.
    const std::string mappedPort = std::to_string((static_cast<int>(resp[26]) << 8) | resp[27]);
    logger().info("Add port mapping [%s:%s] to [%s:%s] successfully.", mappedAddress, mappedPort, dstIP, dstPort);
    Value record = Value::object();
    record["ServerIPAddress"] = mappedAddress;
    record["ServerPort"] = mappedPort;
    return {200, record};
}

// An entry is added only to an empty table, so one destination at most is mapped at a time. A
// create for the same destination shares the entry and raises its count; one for another
// destination waits until the entry is gone. Each 200 answer needs a matching deleteMappingPort; a
// failed create leaves nothing to delete.
ResultPair BaseLibClass::createMappingPort(const Value& serverIP, const Value& serverPort) {
    auto& s = state();
    const std::string key = mapKey(serverIP, serverPort);
    const auto started = clock().monotonic();
    while (true) {
        Value keys;
        {
            // Held over the BMC request, so that two creates cannot both find the table empty, and
            // released before the pause, so that a delete can get in and free the table.
            std::lock_guard lock(s.portMapMutex);
            if (s.portMapDict.empty()) {
                // A refusal by the BMC is returned at once; only a busy table is waited for.
                ResultPair result = requstMappingPort(true, serverIP, serverPort);
                if (result.code == 200) {
                    MappingEntry entry;
                    entry.count = 1;
                    entry.bmcRecord = result.data;
                    carryLocally(entry);
                    result.data = entry.record;
                    s.portMapDict[key] = std::move(entry);
                }
                return result;
            }
            const auto it = s.portMapDict.find(key);
            // An entry with a pending delete cannot be shared, even for its own destination: its
            // local port is already stopped. Waiting does not resend the delete; only another
            // deleteMappingPort call does.
            if (it != s.portMapDict.end() && !it->second.deletePending) {
                MappingEntry& entry = it->second;
                ++entry.count;
                // The relays are checked before the record is handed out, as a remake may change
                // its port.
                remakeEndedRelay(key, entry);
                logger().info("[%s-%s] port mapping is created with %s:%s.", entry.count, key,
                              entry.record.value("ServerIPAddress", Value()), entry.record.value("ServerPort", Value()));
                return {200, entry.record};
            }
            keys = keyList(s.portMapDict);
        }
        // Tested after the table was looked at, so there is at least one try. With pauses of 5 s
        // and a limit of 60 s, the tries come at about 0, 5, ... 60 s, and the thirteenth answers
        // busy.
        if (clock().monotonic() - started >= PORT_MAP_BUSY_LIMIT) {
            logger().error("Port mapping is busy.");
            return {400, "Port mapping is busy."};
        }
        logger().debug("Please wait until port mapping to %s deleted.", keys);
        pause(PORT_MAP_RETRY_INTERVAL);
    }
}

// Takes back one create. After three creates, the first two deletes only lower the count to 2 and
// then 1; the third stops the local port and sends the delete to the BMC. A destination that is
// not in the table answers 200, so a repeated delete is no error.
ResultPair BaseLibClass::deleteMappingPort(const Value& serverIP, const Value& serverPort) {
    auto& s = state();
    const std::string key = mapKey(serverIP, serverPort);
    std::lock_guard lock(s.portMapMutex);
    if (s.portMapDict.empty()) return {200, "There is no port mapping record."};
    const auto it = s.portMapDict.find(key);
    if (it == s.portMapDict.end())
        return {200, kelo::format("%s is not in %s, cannot delete.", key, keyList(s.portMapDict))};
    MappingEntry& entry = it->second;
    if (!entry.deletePending && entry.count > 1) {
        // Formatted before the count drops, so the message includes the reference being given up.
        const std::string message = kelo::format("There are %s port mapping existing, cannot delete.", entry.count);
        --entry.count;
        return {200, message};
    }
    // Runs once per entry; a repeated delete after a BMC failure goes straight to the request.
    // deleteNetworkInfo comes first because it finds the port to stop under OrigServerPort, which
    // is then erased.
    if (!entry.deletePending) {
        deleteNetworkInfo(entry.record);
        entry.count = 0;
        entry.deletePending = true;
        entry.record.erase("OrigServerPort");
        entry.relays.clear();
    }
    ResultPair result = requstMappingPort(false, serverIP, serverPort);
    // On failure the entry stays with deletePending set and keeps creates waiting until a later
    // delete gets its 200.
    if (result.code == 200) s.portMapDict.erase(it);
    return result;
}

// Returns true while the mapping still has to be deleted, false when nothing is left to do for
// this task, which includes a delete that only lowered the count.
bool BaseLibClass::updateMappingDelFlag(const Value& serverIp, const Value& serverPort, const Value& taskId) {
    logger().info(log::unSyslog, "Begin to delete mapping port for task[%s].", taskId);
    const ResultPair result = deleteMappingPort(serverIp, serverPort);
    if (result.code == 200) {
        logger().info("Delete mapping port for task[%s] successfully.", taskId);
        return false;
    }
    return true;
}

Value BaseLibClass::translateNetworkInfo(Value infoMap) {
    const auto registration = agentRegistration();
    const Value veth = registration ? registration->isVethMode() : Value();
    if (veth.is_boolean() && veth.get<bool>()) return infoMap;
    const Value mappedPort = infoMap.value("ServerPort", Value());
    const Value answer = setupNtkService(true, false, mappedPort);
    if (answer.is_string() && text::allDigits(answer.get_ref<const std::string&>())) {
        logger().info("map port: %s -> %s", mappedPort, answer);
        infoMap["ServerIPAddress"] = "127.0.0.1";
        infoMap["OrigServerPort"] = mappedPort;
        infoMap["ServerPort"] = answer;
    }
    return infoMap;
}

// The relay is stopped by the BMC-side port it was asked for, not by the local one. A record
// without OrigServerPort has nothing to stop and counts as done; false means that the service is
// missing or reported a failure.
bool BaseLibClass::deleteNetworkInfo(const Value& infoMap) {
    const auto orig = infoMap.is_object() ? infoMap.find("OrigServerPort") : infoMap.end();
    if (!infoMap.is_object() || orig == infoMap.end()) return true;
    return !setupNtkService(true, true, *orig).is_null();
}

std::shared_ptr<NetworkServiceApi> BaseLibClass::getNetworkServiceObj() {
    auto& s = state();
    // Held for the whole look-up, so that concurrent first callers make one instance between them.
    std::lock_guard lock(s.serviceMutex);
    if (s.service == PortMapState::Service::Found) return s.NetworkServiceObject;
    if (s.service == PortMapState::Service::Unavailable) return nullptr;
    // The registry names the network service's class; an instance of a class
    // that offers createObject is the service itself.
    s.service = PortMapState::Service::Unavailable;
    // The state is already Unavailable here, so each early return and exception below leaves it
    // settled, and later calls do not read the registry again.
    try {
        const auto registry = JsonFile::load(installPath("config/ClassMap.ini"));
        if (!registry || !registry->is_object()) return nullptr;
        const auto model = registry->find("NetworkService");
        if (model == registry->end() || !model->is_object()) return nullptr;
        const Value classPath = model->value("class", Value());
        if (!classPath.is_string()) return nullptr;
        const auto collectorClass = CollectorFactory::find(classPath.get<std::string>());
        if (!collectorClass || !collectorClass->operation("createObject")) return nullptr;
        auto instance = collectorClass->make();
        // The class is made as a collector; one that does not implement NetworkServiceApi is
        // turned down here.
        auto service = std::dynamic_pointer_cast<NetworkServiceApi>(instance);
        if (!service) return nullptr;
        s.serviceOwner = std::move(instance);
        s.NetworkServiceObject = std::move(service);
        s.service = PortMapState::Service::Found;
        return s.NetworkServiceObject;
    } catch (const std::exception& e) {
        logger().error("Failed to get the network service: %s", e.what());
        return nullptr;
    }
}

MappedRelays BaseLibClass::mappedRelays(bool isTcp, const Value& reqPort, const std::string& localPort) {
    const auto service = getNetworkServiceObj();
    if (!service) return {};
    return service->mappedRelays(isTcp, reqPort, localPort);
}

// Unpacks the service's pair: [0, "40001"] gives "40001". A missing service, a null answer and a
// failure pair all give null, so callers cannot tell them apart.
Value BaseLibClass::setupNtkService(bool isTcp, bool isStop, const Value& reqPort, const Value& switchToCdev) {
    const auto service = getNetworkServiceObj();
    if (!service) return Value();
    const Value answer = service->setupNtkService(isTcp, isStop, reqPort, switchToCdev);
    if (answer.is_array() && answer.size() == 2 && answer[0].is_number_integer() && answer[0].get<int64_t>() == 0)
        return answer[1];
    return Value();
}

}  // namespace kelo
