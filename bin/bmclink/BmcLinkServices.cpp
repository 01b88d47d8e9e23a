/*
 * Connects the BMC registration and the dispatcher through small adapter classes that hold no
 * state of their own. Calls go both ways: the registration writes its state into BaseLibAdapter,
 * while the dispatcher reaches the BMC, the subscriptions and the event push through the shared
 * registration objects. Most methods only forward, and the rest translate absent or malformed
 * results into an empty optional or null. installBmcLinkServices puts the adapters in place and
 * hands back the link, and bmcSubscribeService supplies the subscription side separately.
 */
#include "bin/bmclink/BmcLinkServices.h"

#include "lib/common/adapter/BaseLibAdapter.h"
#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/bmc/BmcEventServices.h"
#include "lib/common/bmc/EventRequest.h"
#include "lib/common/bmc/RegInfo.h"
#include "lib/common/bmc/Register.h"
#include "lib/common/bmc/Subscribe.h"

namespace kelo {

void DispatcherAgentState::setTARNRegInfo(const Value& regInfo) { BaseLibAdapter::setTARNRegInfo(regInfo); }
void DispatcherAgentState::setTARNSmsInfo(const Value& nameAndId) { BaseLibAdapter::setTARNSmsInfo(nameAndId); }
void DispatcherAgentState::setRestartRedfishInfo(bool restart) { BaseLibAdapter::setRestartRedfishInfo(restart); }
void DispatcherAgentState::setEventReportConf(const Value& subscription) {
    BaseLibAdapter::setEventReportConf(subscription);
}
Value DispatcherAgentState::getEventReportConf() { return BaseLibAdapter::getEventReportConf(); }
Value DispatcherAgentState::getKeloNicInfo() { return BaseLibAdapter::getKeloNicInfo(); }
void DispatcherAgentState::setKELOToken(const std::string& token) { BaseLibAdapter::setKELOToken(token); }
// Asks the KeloToken model by name through the registry. Any answer that is not a string, null
// included, counts as no token.
std::optional<std::string> DispatcherAgentState::regernateToken() {
    const Value token = LibAdapter::callClassFunc("KeloToken", "regernateToken");
    if (!token.is_string()) return std::nullopt;
    return token.get<std::string>();
}
Value DispatcherAgentState::redfishToBmcGet(const std::string& path, int timeoutSeconds, const std::string& method,
                                            const Value& payload) {
    return BaseLibAdapter::redfishToBmcGet(path, timeoutSeconds, method, payload);
}

bool RegistrationBmcLink::refreshToken() { return Register::shared().refreshToken(); }

Value RegistrationBmcLink::getRegInfo() { return RegInfo::shared().getRegInfo(); }

// An empty result means there was no client or no response. A response that did arrive is passed
// on whatever its status code, so callers must check statusCode themselves. The token comes first
// here but after the payload in the client's call; as the neighbouring parameters are strings too,
// a mix-up in the order could still compile.
std::optional<BmcResponse> RegistrationBmcLink::request(const std::string& token, const std::string& method,
                                                        const std::string& address, const std::string& port,
                                                        const std::string& path, const Value& payload,
                                                        std::chrono::milliseconds timeout) {
    // The client is looked up on each request, so one installed later is used from the next
    // request on.
    const auto client = bmcRestClient();
    if (!client) return std::nullopt;
    const auto response = client->request(method, address, port, path, payload, token, timeout);
    if (!response) return std::nullopt;
    return BmcResponse{response->statusCode, response->body};
}

std::vector<uint8_t> RegistrationForPortMapping::Kelo_IP_ARRAY() const { return Register::shared().Kelo_IP_ARRAY(); }
bool RegistrationForPortMapping::Kelo_ISIPV4() const { return Register::shared().Kelo_ISIPV4(); }
std::vector<uint8_t> RegistrationForPortMapping::ip4strToList(const std::string& address) const {
    return Register::ip4strToList(address);
}
std::vector<uint8_t> RegistrationForPortMapping::ip6strToList(const std::string& address) const {
    return Register::ip6strToList(address);
}
// Null stands for a mode that is not determined, which is different from false.
Value RegistrationForPortMapping::isVethMode() const {
    const auto veth = Register::shared().isVethMode();
    return veth ? Value(*veth) : Value();
}

bool EventRequestReport::restEventReportInterface(const std::string& modelName, const std::string& eventType,
                                                  const std::array<Value, 4>& items) {
    return EventRequest::shared().restEventReportInterface(modelName, eventType, items);
}

namespace {

// The BMC's event body as the receiver route forwarded it: the request's
// requestData.
Value forwardedBody(const std::string& requestText) {
    // The text is the whole channel request, such as an object with "method" and "requestData",
    // and only the latter is returned. It is not parsed further, so a body forwarded as JSON text
    // stays a string. Text that does not parse, a request that is not an object and a missing
    // requestData all give null.
    const auto request = parseJsonText(requestText);
    if (!request || !request->is_object()) return nullptr;
    return request->value("requestData", Value());
}

}  // namespace

Value SubscribeChannelService::getSubscribeToken() { return Subscribe::shared().getSubscribeToken(); }
bool SubscribeChannelService::BMCResourceSubscribeRegister(const Value& resourceUrls, const Value& requesterId) {
    return Subscribe::shared().BMCResourceSubscribeRegister(resourceUrls, requesterId);
}
// A request that cannot be unwrapped still reaches Subscribe, as a null body, and comes back as
// false.
bool SubscribeChannelService::BMCResourceSubscribeHandle(const std::string& requestText) {
    return Subscribe::shared().BMCResourceSubscribeHandle(forwardedBody(requestText));
}
bool SubscribeChannelService::TarnAlertSubscribeHandle(const std::string& requestText) {
    return Subscribe::shared().TarnAlertSubscribeHandle(forwardedBody(requestText));
}
Value SubscribeChannelService::getResourceData(const Value& requesterId) {
    return Subscribe::shared().getResourceData(requesterId);
}
Value SubscribeChannelService::checkIfDataAvailable(const Value& requesterId) {
    return Subscribe::shared().checkIfDataAvailable(requesterId);
}

// Each call makes a new object, which is harmless because the state lives in the shared Subscribe.
std::shared_ptr<SubscribeService> bmcSubscribeService() { return std::make_shared<SubscribeChannelService>(); }

// Everything except the returned link is stored in process-wide places, so a test that calls this
// has to clear them again afterwards.
std::shared_ptr<BmcLink> installBmcLinkServices() {
    setAgentSharedState(std::make_shared<DispatcherAgentState>());
    setBmcRestClient(std::make_shared<ClassRestClient>());
    setBmcSubscriptions(std::make_shared<BmcEventSubscriptions>());
    LibAdapter::setEventReport(std::make_shared<EventRequestReport>());
    setAgentRegistration(std::make_shared<RegistrationForPortMapping>());
    // Goes through the collector base, which finds the network service in the model registry. The
    // models therefore have to be registered before this callback runs, though not before it is
    // installed. A text answer such as "8882" is the mapped port; anything else becomes an empty
    // optional, meaning the setup gave no port.
    Register::shared().setNetworkSetup([](bool isTcp, bool isStop, const Value& reqPort,
                                          const Value& switchToCdev) -> std::optional<std::string> {
        const Value text = BaseLibClass::setupNtkService(isTcp, isStop, reqPort, switchToCdev);
        if (!text.is_string()) return std::nullopt;
        return text.get<std::string>();
    });
    // The lookup is fixed to TCP relays, so the registration passes only the requested port and
    // the local port.
    Register::shared().setRelayLookup([](const Value& reqPort, const std::string& localPort) {
        return BaseLibClass::mappedRelays(true, reqPort, localPort);
    });
    return std::make_shared<RegistrationBmcLink>();
}

}  // namespace kelo
