/*
 * Sends HTTPS requests to the BMC and repeats event posts that fail. A request takes the link
 * interface from the dispatcher, builds the headers and URL with it and runs one RedfishClient,
 * whose peer check compares the presented certificate digest with the one kept for that address.
 * The digests are shared by all ClassREST objects of the process, while the token belongs to one
 * object and has to be set before the request that needs it. PostEvent runs on top of request and
 * tells the failure counter of a 200 or of a missing answer.
 */
#include "lib/common/bmc/ClassREST.h"

#include "lib/common/bmc/RegistrationPeers.h"
#include "lib/common/foundation/log/Log.h"

#include <map>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// The mutex is not recursive: request takes it inside the peer check and again after the answer,
// so it must not be held across client.request().
struct PinStore {
    std::mutex mutex;
    std::map<std::string, std::string> pins;  // BMC address -> certificate digest
};

PinStore& pinStore() {
    static PinStore store;
    return store;
}

std::string nicPart(const Value& value) {
    if (value.is_null()) return "";
    return value.is_string() ? value.get<std::string>() : toDisplayText(value);
}

}  // namespace

void ClassREST::forgetPinnedCertificates() {
    std::lock_guard lock(pinStore().mutex);
    pinStore().pins.clear();
}

void ClassREST::setToken(std::string token) {
    std::lock_guard lock(tokenMutex_);
    token_ = std::move(token);
}

std::string ClassREST::token() const {
    std::lock_guard lock(tokenMutex_);
    return token_;
}

std::string ClassREST::assembleUrl(const BmcAddress& address, const std::string& nicName, const std::string& nicIndex,
                                   const std::string& path) {
    if (address.address.find(':') == std::string::npos) {
        return "https://" + address.address + ":" + address.port + path;
    }
    // The zone: "%25" (an escaped "%") before a name, a bare "%" before an index.
    const std::string zone = nicName.empty() ? "%" + nicIndex : "%25" + nicName;
    return "https://[" + address.address + zone + "]:" + address.port + path;
}

ClassREST::Headers ClassREST::assembleHeader(const BmcAddress& address, const std::string& nicName,
                                             const std::string& nicIndex, const std::optional<Headers>& headers,
                                             const std::string& token) {
    // Caller headers replace the whole set, so the token is not added to them.
    if (headers) return *headers;
    std::string host = address.address;
    // The header is not URL text, so the percent sign stays unescaped even before a name:
    // fe80::1%veth0, without brackets or port.
    if (host.find(':') != std::string::npos) host += "%" + (nicName.empty() ? nicIndex : nicName);
    return {{"X-Auth-Token", token}, {"content-type", "application/json"}, {"Host", host}};
}

std::optional<RedfishResponse> ClassREST::request(const std::string& method, const BmcAddress& address,
                                                  const std::string& path, const std::optional<Headers>& headers,
                                                  const Value& body, std::chrono::milliseconds timeout) const {
    const auto dispatcher = agentSharedState();
    const Value nic = dispatcher ? dispatcher->getKeloNicInfo() : Value();
    // Without a dispatcher the value is null and ends here too. The pair is the interface name,
    // then its index.
    if (!nic.is_array() || nic.size() != 2) {
        logger().debug("Get Kelo nic info failed.");
        return std::nullopt;
    }
    const std::string nicName = nicPart(nic[0]);
    const std::string nicIndex = nicPart(nic[1]);
    const Headers sent = assembleHeader(address, nicName, nicIndex, headers, token());
    std::string text;
    if (body.is_string()) text = body.get<std::string>();
    else if (!body.is_null()) text = toJsonText(body);
    const std::string url = assembleUrl(address, nicName, nicIndex, path);
    logger().debug("request url:%s", url);
    try {
        RedfishClient client(method, url, text, sent, timeout);
        // The certificate kept for this BMC, or the one to keep once this
        // first contact is answered.
        std::string presented;
        // Runs during client.request() and notes the digest in the local variable. An address with
        // no kept digest is accepted here but not stored yet, so a contact that brings no response
        // leaves nothing behind.
        client.setPeerCheck([&](const std::string& digest) {
            presented = digest;
            std::lock_guard lock(pinStore().mutex);
            const auto it = pinStore().pins.find(address.address);
            if (it == pinStore().pins.end() || it->second == digest) return true;
            logger().error("The certificate of Tarn %s differs from the one it presented before; refused.",
                           address.address);
            return false;
        });
        auto response = client.request();
        if (response && !presented.empty()) {
            std::lock_guard lock(pinStore().mutex);
            // An existing entry is left as it is by emplace, so later answers never replace the
            // first digest.
            pinStore().pins.emplace(address.address, presented);
        }
        return response;
    } catch (const std::exception& e) {
        // An exception looks to the caller like a missing answer; PostEvent then reports
        // NO_ANSWER_STATUS.
        logger().error("Request exception: %s", e.what());
        return std::nullopt;
    }
}

Value ClassREST::PostEvent(const BmcAddress& address, const std::string& destination, const Value& body,
                           std::chrono::milliseconds timeout) {
    Clock& clock = hooks_.clock ? *hooks_.clock : Clock::real();
    const auto tell = [&](int flag) {
        if (hooks_.setfailNumCount) hooks_.setfailNumCount(flag);
    };
    Value result = Value::object();
    for (int tries = 1; tries <= EVENT_TRIES; ++tries) {
        const auto response = request("POST", address, destination, std::nullopt, body, timeout);
        result = Value::object();
        if (!response) {
            result["status_code"] = NO_ANSWER_STATUS;
            result["message"] = "HTTP request exception!!";
            tell(1);
        } else if (response->statusCode == 200) {
            result["status_code"] = 200;
            result["resource"] = response->body;
            tell(0);
            return result;
        } else {
            // The BMC did answer, so the counter is not told: the run of unanswered tries neither
            // grows nor ends.
            result["status_code"] = response->statusCode;
            result["message"] = response->body;
            logger().error("Event upload failed status code:%s, message:%s", response->statusCode, response->body);
        }
        // A stop during the pause ends the tries, and the caller gets the result of the last one.
        // Without a stop signal the comma expression sleeps and yields false, so the loop goes on.
        if (hooks_.stop ? hooks_.stop->waitFor(clock, EVENT_RETRY_PAUSE) : (clock.sleepFor(EVENT_RETRY_PAUSE), false))
            break;
    }
    return result;
}

}  // namespace kelo
