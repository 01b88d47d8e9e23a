#include "bin/bmclink/BmcLinkServices.h"

#include "bin/adapter/BaseLibAdapter.h"
#include "lib/common/bmc/RegInfo.h"
#include "lib/common/bmc/Register.h"

namespace kelo {

void DispatcherAgentState::setTARNRegInfo(const Value& regInfo) { BaseLibAdapter::setTARNRegInfo(regInfo); }
void DispatcherAgentState::setTARNSmsInfo(const Value& nameAndId) { BaseLibAdapter::setTARNSmsInfo(nameAndId); }
void DispatcherAgentState::setRestartRedfishInfo(bool restart) { BaseLibAdapter::setRestartRedfishInfo(restart); }
void DispatcherAgentState::setEventReportConf(const Value& subscription) {
    BaseLibAdapter::setEventReportConf(subscription);
}

bool RegistrationBmcLink::refreshToken() { return Register::shared().refreshToken(); }

Value RegistrationBmcLink::getRegInfo() { return RegInfo::shared().getRegInfo(); }

std::optional<BmcResponse> RegistrationBmcLink::request(const std::string& token, const std::string& method,
                                                        const std::string& address, const std::string& port,
                                                        const std::string& path, const Value& payload,
                                                        std::chrono::milliseconds timeout) {
    const auto client = bmcRestClient();
    if (!client) return std::nullopt;
    const auto response = client->request(method, address, port, path, payload, token, timeout);
    if (!response) return std::nullopt;
    return BmcResponse{response->statusCode, response->body};
}

std::shared_ptr<BmcLink> installBmcLinkServices() {
    setAgentSharedState(std::make_shared<DispatcherAgentState>());
    return std::make_shared<RegistrationBmcLink>();
}

}  // namespace kelo
