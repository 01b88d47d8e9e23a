// The channel's client calls: each builds a request record, sends it over the
// process's channel client and returns the parsed reply. An adapter carries
// the time-out of its calls (the Redfish server uses 90 s; a timer start
// waits as long as the collector service works).
//
//   LibRESTfulAdapter channel(std::chrono::seconds(90));
//   Value reply = channel.libRESTfulGetInterface("Drives", false, "1", nullptr, nullptr, nullptr, token);
//   if (LibRESTfulAdapter::checkStatusIsOk(reply)) ...
//
// Replies: a reply object {status, message}; the refused-token pair
// [401, "Failed to verify token."]; an operation's own result (a list,
// true/false, a text, null). A transport failure is a reply object with
// status 400 ("Connect server failed."), 404 ("Certificate Error.") or 440
// ("Runtime environment error.").
#pragma once

#include "lib/common/channel/KeloSocket.h"
#include "lib/common/channel/SocketModel.h"
#include "lib/common/foundation/values/Value.h"

namespace kelo {

class LibRESTfulAdapter {
public:
    explicit LibRESTfulAdapter(KeloSocket::Timeout timeout, KeloSocket::Client& client = KeloSocket::Client::process());

    // Sends the record: a transport failure becomes a reply object, an empty
    // reply null; otherwise the reply as JSON, else in the printed form, else
    // the text itself.
    Value sendAndParseResult(const SocketModel& record) const;

    Value libRESTfulCallInterface(const Value& modelName, bool needList = false, const Value& item1 = nullptr,
                                  const Value& item2 = nullptr, const Value& item3 = nullptr,
                                  const Value& item4 = nullptr, const Value& func = nullptr) const;
    Value libRESTfulFuncWithToken(const Value& modelName, const Value& itemList, const Value& func,
                                  const Value& token) const;
    Value libRESTfulGetInterface(const Value& modelName, bool needList = false, const Value& item1 = nullptr,
                                 const Value& item2 = nullptr, const Value& item3 = nullptr,
                                 const Value& item4 = nullptr, const Value& token = nullptr) const;
    Value libRESTfulInterface(const Value& modelName, const Value& requestType, const Value& requestData,
                              bool needList = false, const Value& item1 = nullptr, const Value& item2 = nullptr,
                              const Value& item3 = nullptr, const Value& item4 = nullptr,
                              const Value& token = nullptr) const;
    Value getTarnSmsInfo(const Value& token) const;
    Value getEventReportConf(const Value& token) const;
    Value setKeloNicInfo(const Value& nicInfo) const;
    // Accepts the BMC's subscription as a record or its JSON text and sends
    // only X-Auth-Token, Destination and EventTypes; false when it lacks them.
    Value setEventReportConf(const Value& subscription, const Value& token) const;
    Value socketHeartBeat() const;
    Value startTimer() const;
    Value startAfterTimer() const;
    // Sent twice, 0.5 s apart; the first reply is returned.
    Value stopTimers() const;
    Value getTimersCfg() const;
    Value isVethMode() const;
    Value setupNtkService(const Value& isTcp, const Value& isStop, const Value& reqPort,
                          const Value& switchToCdev = nullptr) const;
    Value configIP(const Value& ipConfig) const;
    // The BMC's Redfish resource through the collector service (no token):
    // {status_code, content}, or false when the BMC could not be asked.
    Value redfishToBmcGet(const Value& url, const Value& timeout = 10, const Value& method = "GET",
                          const Value& payload = nullptr) const;
    // A POST to the BMC whose body the collector service saves at savePath
    // (only under log/kelocli_collect/tarnlog/): {status_code, content}.
    Value redfishToBmcDownload(const Value& url, const Value& timeout = 10, const Value& savePath = "",
                               const Value& payload = nullptr) const;
    // The BMC resource subscription the collector service keeps for a
    // requester (no token): register the URLs, ask whether content waits
    // (null when nothing is recorded for it), take the content.
    Value subscribeBmcRegister(const Value& resourceList, const Value& requesterId) const;
    Value checkSubscribeResourceData(const Value& requesterId) const;
    Value getSubscribeResourceData(const Value& requesterId) const;
    Value eventReceiverHandle(const Value& data, const Value& token) const;
    Value alertReceiverHandle(const Value& data, const Value& token) const;

    // True only for a reply object whose status is 200.
    static bool checkStatusIsOk(const Value& reply);

private:
    KeloSocket::Timeout timeout_;
    KeloSocket::Client& client_;
};

}  // namespace kelo
