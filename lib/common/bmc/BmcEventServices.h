// The registration's peers as the BMC link itself provides them: the HTTPS
// client to the BMC's Redfish service over ClassREST (with its certificate
// pinning) and the subscriptions and BMC alerts over Subscribe and
// TarnAlert. The collector service installs them at its start
// (setBmcRestClient, setBmcSubscriptions); tests install them with their
// own Subscribe and TarnAlert.
#pragma once

#include "lib/common/bmc/RegistrationPeers.h"

namespace kelo {

class Subscribe;
class TarnAlert;

class ClassRestClient : public BmcRestClient {
public:
    std::optional<BmcRestResponse> request(const std::string& method, const std::string& address,
                                           const std::string& port, const std::string& path, const Value& body,
                                           const std::string& token, std::chrono::milliseconds timeout) override;
};

class BmcEventSubscriptions : public BmcSubscriptions {
public:
    BmcEventSubscriptions();  // the process's Subscribe and TarnAlert
    BmcEventSubscriptions(Subscribe& subscribe, TarnAlert& alert) : subscribe_(subscribe), alert_(alert) {}

    void delHistorySubscription() override;
    bool postSubscribeRegister(bool isAlert) override;
    bool isNeedSubscribe() override;
    bool handleHealthEvent() override;
    std::chrono::seconds checkDuration() const override;
    void setCheckReportAlertTime(Clock::SystemTime until) override;
    void setDoneGetBMCAlert(bool done) override;

private:
    Subscribe& subscribe_;
    TarnAlert& alert_;
};

}  // namespace kelo
