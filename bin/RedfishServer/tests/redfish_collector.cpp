// A collector service for the Redfish server's black-box tests: the real
// request channel server and dispatcher, with a model registry that answers
// from a fixture file. Copied into <root>/bin so it finds the test's install
// root; it serves until it is killed.
//
// Fixture (JSON, argv[1]): {"token": agent token, "sms": [name, id],
//   "timers": timer table, "vethMode": true | false | null,
//   "configIP": reply, "models": {Model: {"list": [...], "items": {id: message},
//   "sleepMs": n, "waitFor": file below the root}}}
#include "lib/common/adapter/AdapterServices.h"
#include "lib/common/adapter/BaseLibAdapter.h"
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace kelo {
namespace {

class FixtureRegistry : public ModelRegistry {
public:
    explicit FixtureRegistry(Value fixture) : fixture_(std::move(fixture)) {}

    Value libRESTfulGetInterface(const Value& modelName, bool needList, const Value& item1, const Value& item2,
                                 const Value&, const Value&, const Value& func) override {
        if (func == "isVethMode") return fixture_.value("vethMode", Value(true));
        if (modelName == "PlatformProc" && item1 == "configIP") {
            record(Value::array({"configIP", item2}));
            return fixture_.value("configIP", Value{{"status", 200}});
        }
        return read(modelName, needList, item1);
    }

    Value libRESTfulInterface(const Value& modelName, const Value& requestType, const Value& requestData,
                              bool needList, const Value& item1, const Value&, const Value&,
                              const Value&) override {
        if (requestType == "GET") return read(modelName, needList, item1);
        record(Value::array({requestType, modelName, requestData, item1}));
        return Value{{"status", 200}, {"message", Value::object()}};
    }

private:
    Value read(const Value& modelName, bool needList, const Value& item1) {
        const Value models = fixture_.value("models", Value::object());
        const std::string name = modelName.is_string() ? modelName.get<std::string>() : std::string();
        if (!models.contains(name)) return CommonMethods::getJsonError(404, kelo::format("Model name:%s is not found.", name));
        const Value& model = models[name];
        if (model.contains("sleepMs")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(model["sleepMs"].get<int64_t>()));
        }
        // Held until the test creates the file (at most a minute).
        if (model.contains("waitFor")) {
            const std::string mark = installPath(model["waitFor"].get<std::string>());
            for (int i = 0; i < 6000 && ::access(mark.c_str(), F_OK) != 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (needList) return CommonMethods::getJsonError(200, model.value("list", Value::array()));
        const Value items = model.value("items", Value::object());
        const std::string id = item1.is_string() ? item1.get<std::string>() : std::string("None");
        if (!items.contains(id)) return CommonMethods::getJsonError(404, "The resource does not exist.");
        return CommonMethods::getJsonError(200, items[id]);
    }

    // What the server asked the collector to change, for the test to read.
    void record(const Value& call) {
        std::ofstream out(installPath("log/collector_calls.jsonl"), std::ios::app);
        out << toJsonText(call) << "\n";
    }

    Value fixture_;
};

}  // namespace
}  // namespace kelo

int main(int argc, char** argv) {
    using namespace kelo;
    if (argc != 2) {
        std::fprintf(stderr, "usage: redfish_collector <fixture.json>\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    const std::optional<Value> fixture = parseJsonText(text.str());
    if (!fixture || !fixture->is_object()) {
        std::fprintf(stderr, "bad fixture\n");
        return 2;
    }
    BaseLibAdapter::setKELOToken(fixture->value("token", Value("")));
    BaseLibAdapter::setTARNSmsInfo(fixture->value("sms", Value::array({"Sms", "1"})));
    BaseLibAdapter::setKeloTimersCfg(fixture->value("timers", Value::object()));
    static FixtureRegistry registry(*fixture);
    const int64_t port = KeloSocket::configuredPort();
    const ResultPair started = KeloSocket::Server::process().initServer(
        port, [](const std::string& request, const KeloSocket::Peer& peer) {
            return BaseLibAdapter::callFunction(registry, request, peer);
        });
    std::printf("%s\n", toPrintedText(started.toValue()).c_str());
    std::fflush(stdout);
    if (!started.ok()) return 1;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
