/*
 * Implements two registration interfaces by handing calls on: a request goes through a ClassREST
 * client, and subscription and alert calls go one to one to Subscribe and TarnAlert. The
 * subscriptions object holds references only, so both objects must outlive it.
 */
#include "lib/common/bmc/BmcEventServices.h"

#include "lib/common/bmc/ClassREST.h"
#include "lib/common/bmc/Subscribe.h"
#include "lib/common/bmc/TarnAlert.h"

namespace kelo {

std::optional<BmcRestResponse> ClassRestClient::request(const std::string& method, const std::string& address,
                                                        const std::string& port, const std::string& path,
                                                        const Value& body, const std::string& token,
                                                        std::chrono::milliseconds timeout) {
    // A new client for each request, so no token carries over to the next call.
    ClassREST rest;
    rest.setToken(token);
    const auto response = rest.request(method, {address, port}, path, std::nullopt, body, timeout);
    // An empty result means that no response came. A response is passed on with its status code
    // unjudged, so callers have to check it.
    if (!response) return std::nullopt;
    return BmcRestResponse{response->statusCode, response->body};
}

BmcEventSubscriptions::BmcEventSubscriptions() : BmcEventSubscriptions(Subscribe::shared(), TarnAlert::shared()) {}

void BmcEventSubscriptions::delHistorySubscription() { subscribe_.delHistorySubscription(); }
bool BmcEventSubscriptions::postSubscribeRegister(bool isAlert) { return subscribe_.postSubscribeRegister(isAlert); }
bool BmcEventSubscriptions::isNeedSubscribe() { return alert_.isNeedSubscribe(); }
bool BmcEventSubscriptions::handleHealthEvent() { return alert_.handleHealthEvent(); }
std::chrono::seconds BmcEventSubscriptions::checkDuration() const { return TarnAlert::checkDuration; }
void BmcEventSubscriptions::setCheckReportAlertTime(Clock::SystemTime until) {
    alert_.setCheckReportAlertTime(until);
}
void BmcEventSubscriptions::setDoneGetBMCAlert(bool done) { alert_.setDoneGetBMCAlert(done); }

}  // namespace kelo
