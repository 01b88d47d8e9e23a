// Fuzz target: the JSON the BMC sends the agent. Its events as the receiver
// routes forward them (a resource-event body for Subscribe, an alert body
// for the alerts), and its answers to the agent's own requests, read through
// the dispatcher's BMC request (BaseLibAdapter::redfishToBmcGet, which takes
// the client's answer) by the health-event reading and the deletion of old
// subscriptions.
//
// Input: texts separated by NUL bytes: the resource-event body, the alert
// body, then the BMC's answers in the order the requests go out, each three
// digits of status and the body (anything else: no answer came). Afterwards
// the current alerts hold each alarm once, stay within their bound, and the
// current-alert file reads back as the list.
#include "lib/common/adapter/BaseLibAdapter.h"
#include "lib/common/bmc/RegistrationPeers.h"
#include "lib/common/bmc/Subscribe.h"
#include "lib/common/bmc/TarnAlert.h"
#include "lib/common/channel/SocketMessage.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "testsupport/fuzz/Expect.h"
#include "testsupport/fuzz/QuietLogs.h"
#include "testsupport/fuzz/ScratchFolder.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kelo;

using kelo::fuzz::expect;

// The BMC's answers of one input, in the order the requests go out.
std::deque<std::optional<BmcResponse>>& answers() {
    static std::deque<std::optional<BmcResponse>> queue;
    return queue;
}

class ScriptedBmc : public BmcLink {
public:
    bool refreshToken() override { return true; }
    Value getRegInfo() override {
        return Value{{"TarnIpStr", "127.0.0.1"}, {"TarnPortStr", "443"}, {"TarnToken", "token"}};
    }
    std::optional<BmcResponse> request(const std::string&, const std::string&, const std::string&, const std::string&,
                                       const std::string&, const Value&, std::chrono::milliseconds) override {
        if (answers().empty()) return std::nullopt;
        std::optional<BmcResponse> next = std::move(answers().front());
        answers().pop_front();
        return next;
    }
};

// The dispatcher as the collector service installs it: its BMC request is
// the adapter's.
class Dispatcher : public AgentSharedState {
public:
    void setTARNRegInfo(const Value&) override {}
    void setTARNSmsInfo(const Value&) override {}
    void setRestartRedfishInfo(bool) override {}
    void setEventReportConf(const Value&) override {}
    Value getEventReportConf() override { return nullptr; }
    Value getKeloNicInfo() override { return nullptr; }
    void setKELOToken(const std::string&) override {}
    std::optional<std::string> regernateToken() override { return std::nullopt; }
    Value redfishToBmcGet(const std::string& path, int timeoutSeconds, const std::string& method,
                          const Value& payload) override {
        return BaseLibAdapter::redfishToBmcGet(path, timeoutSeconds, method, payload);
    }
};

void setUp() {
    static const bool done = [] {
        static const fuzz::ScratchFolder scratch("kelo-fuzz-bmc");
        const std::filesystem::path root = scratch.path() / "kelo";
        std::filesystem::create_directories(root / "log");
        std::filesystem::create_directories(root / "config");
        setInstallRootForTest(root.string());
        BaseLibAdapter::Services services;
        services.bmcLink = std::make_shared<ScriptedBmc>();
        BaseLibAdapter::setServices(services);
        setAgentSharedState(std::make_shared<Dispatcher>());
        return true;
    }();
    (void)done;
}

std::vector<std::string> parts(const uint8_t* data, size_t size) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) out.emplace_back();
        else out.back().push_back(static_cast<char>(data[i]));
    }
    return out;
}

std::optional<BmcResponse> answer(const std::string& text) {
    if (text.size() < 3 || !std::all_of(text.begin(), text.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return BmcResponse{std::stoi(text.substr(0, 3)), text.substr(3)};
}

void checkCurrentAlerts(const TarnAlert& alert) {
    const std::vector<std::string> list = alert.currentAlertList();
    expect(list.size() <= TarnAlert::MAX_CURRENT_ALERTS);
    std::vector<std::string> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    expect(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    const std::vector<std::string> file = alert.readCurrentAlertList();
    // An empty file reads as one empty entry.
    if (list.empty()) expect(file.empty() || file == std::vector<std::string>{""});
    else expect(file == list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelo::fuzz::quietLogs();
    setUp();
    const std::vector<std::string> texts = parts(data, size);
    answers().clear();
    for (size_t i = 2; i < texts.size(); ++i) answers().push_back(answer(texts[i]));

    TarnAlert alert;
    std::filesystem::remove(alert.currentAlertLogFile());
    Subscribe::Context context;
    context.alert = &alert;
    Subscribe subscribe(context);

    alert.handleHealthEvent();
    checkCurrentAlerts(alert);
    subscribe.delHistorySubscription();

    alert.setDoneGetBMCAlert(true);
    // As the request channel hands the bodies over: UTF-8 texts.
    subscribe.TarnAlertSubscribeHandle(Value(channel::dropUndecodableUtf8(texts.size() > 1 ? texts[1] : std::string())));
    checkCurrentAlerts(alert);
    subscribe.BMCResourceSubscribeHandle(Value(channel::dropUndecodableUtf8(texts[0])));
    return 0;
}
