// The BMC link and the dispatcher, each installed behind the other's seam:
// the registration hands its state to the dispatcher's shared agent state
// (which the supervisor reads through the collector heartbeat), and the
// dispatcher's requests to the BMC fetch the BMC token through the
// registration and read the BMC's address from the registration state.
//
// The collector service calls registerBmcLinkModels() and
// installBmcLinkServices() at its start and puts the returned link into
// BaseLibAdapter::Services.
#pragma once

#include "lib/common/adapter/AdapterServices.h"
#include "lib/common/adapter/EventReport.h"
#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/bmc/RegistrationPeers.h"

#include <memory>

namespace kelo {

// The dispatcher's shared state as the registration writes it.
class DispatcherAgentState : public AgentSharedState {
public:
    void setTARNRegInfo(const Value& regInfo) override;
    void setTARNSmsInfo(const Value& nameAndId) override;
    void setRestartRedfishInfo(bool restart) override;
    void setEventReportConf(const Value& subscription) override;
    Value getEventReportConf() override;
    Value getKeloNicInfo() override;
    void setKELOToken(const std::string& token) override;
    std::optional<std::string> regernateToken() override;
    Value redfishToBmcGet(const std::string& path, int timeoutSeconds, const std::string& method,
                          const Value& payload) override;
};

// The registration as the dispatcher reaches it; requests go through the
// process's BMC Redfish client (none: no response).
class RegistrationBmcLink : public BmcLink {
public:
    bool refreshToken() override;
    Value getRegInfo() override;
    std::optional<BmcResponse> request(const std::string& token, const std::string& method,
                                       const std::string& address, const std::string& port, const std::string& path,
                                       const Value& payload, std::chrono::milliseconds timeout) override;
};

// The registration as port mapping reads the agent's address and mode.
class RegistrationForPortMapping : public AgentRegistration {
public:
    std::vector<uint8_t> Kelo_IP_ARRAY() const override;
    bool Kelo_ISIPV4() const override;
    std::vector<uint8_t> ip4strToList(const std::string& address) const override;
    std::vector<uint8_t> ip6strToList(const std::string& address) const override;
    Value isVethMode() const override;
};

// The event push (EventRequest) behind the change detection.
class EventRequestReport : public EventReport {
public:
    bool restEventReportInterface(const std::string& modelName, const std::string& eventType,
                                  const std::array<Value, 4>& items) override;
};

// The subscriptions (Subscribe) behind the dispatcher's channel methods.
class SubscribeChannelService : public SubscribeService {
public:
    Value getSubscribeToken() override;
    bool BMCResourceSubscribeRegister(const Value& resourceUrls, const Value& requesterId) override;
    bool BMCResourceSubscribeHandle(const std::string& requestText) override;
    bool TarnAlertSubscribeHandle(const std::string& requestText) override;
    Value getResourceData(const Value& requesterId) override;
    Value checkIfDataAvailable(const Value& requesterId) override;
};

// Installs the dispatcher's state behind the registration, the registration
// behind port mapping, the collector base's network service behind the
// registration's mode operations, the BMC's Redfish client, subscriptions
// and alerts behind the registration and the event push behind the change
// detection; returns the link for the dispatcher.
std::shared_ptr<BmcLink> installBmcLinkServices();
// The subscriptions for BaseLibAdapter::Services::subscribe.
std::shared_ptr<SubscribeService> bmcSubscribeService();

}  // namespace kelo
