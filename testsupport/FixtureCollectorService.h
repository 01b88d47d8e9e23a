// A collector service inside the test process for the tests of channel
// clients (the Redfish routes): the real channel server and dispatcher over
// the real model registry, with fixture collector classes standing in for the
// models that the test names. The fixtures answer the way a collector does
// (attributes and item lists, result pairs for refusals), so every reply
// shape a client sees is the registry's and the dispatcher's own.
//
//   test::TempInstallRoot root;
//   test::FixtureCollectorService service(root, {
//       {"OS", test::FixtureModel::single({{"HostName", "h1"}})},
//       {"GPU", test::FixtureModel::collection({{"0000:3b:00.0", {{"Name", "g"}}}})},
//   });
//   LibRESTfulAdapter channel(30s, service.client());
//   channel.libRESTfulGetInterface("OS", false, ..., service.token());
//
// A model the test leaves out is missing from the registry, which answers
// "Model name:%s is not found.". Fixtures may be changed while the service
// runs (setModel), and each request handler call is recorded.
#pragma once

#include "lib/common/adapter/BaseLibAdapter.h"
#include "lib/common/adapter/LibAdapter.h"
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/channel/SocketModel.h"
#include "testsupport/FakeAdapterServices.h"
#include "testsupport/RegistryFixture.h"
#include "testsupport/TempInstallRoot.h"

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelo::test {

// What one fixture collector answers.
struct FixtureModel {
    // A request handler: the request data (parsed) and the items; its result is
    // a collector's (null or [0 or 200, text] success, another pair a
    // refusal); it may set attributes of the object, which the dispatcher
    // then answers as the reply's message.
    using Handler = std::function<Value(Collector& self, const Value& data, const CallArgs& items)>;

    // Read without items: the attributes of a single resource, and the ids
    // answered to a list read.
    Value attributes = Value::object();
    Value ids = Value::array();
    // Read of an id: its attributes; an id it lacks answers
    // [404, "The resource does not exist."].
    Value members = Value::object();
    // When set, every read answers this result pair instead.
    Value readFailure;
    // When set, reads go here instead (the items up to the first absent one).
    std::function<Value(Collector& self, const CallArgs& items)> read;
    Handler post, patch, remove;
    // Operations the channel calls by name (libRESTfulFuncWithToken), with
    // the items up to the first absent one.
    std::map<std::string, Operation, std::less<>> functions;

    static FixtureModel single(Value attributes) {
        FixtureModel model;
        model.attributes = std::move(attributes);
        return model;
    }
    // Members in the order given; ids are their keys.
    static FixtureModel collection(Value members) {
        FixtureModel model;
        for (const auto& [id, record] : members.items()) model.ids.push_back(id);
        model.members = std::move(members);
        return model;
    }
    static FixtureModel failing(int code, std::string text) {
        FixtureModel model;
        model.readFailure = Value::array({code, std::move(text)});
        return model;
    }
    // A model answering a request with a fixed result pair.
    static Handler answer(Value result) {
        return [result](Collector&, const Value&, const CallArgs&) { return result; };
    }
};

// The BMC link's subscriptions as the event receivers reach them: the
// subscription token and the handlers' answer, set by the test at any time.
class FixtureSubscribe : public SubscribeService, public CallLog {
public:
    void setToken(Value token) {
        std::lock_guard lock(mutex_);
        token_ = std::move(token);
    }
    void setAnswer(bool answer) {
        std::lock_guard lock(mutex_);
        answer_ = answer;
    }

    Value getSubscribeToken() override {
        std::lock_guard lock(mutex_);
        return token_;
    }
    bool BMCResourceSubscribeRegister(const Value& urls, const Value& requesterId) override {
        add(Value::array({"BMCResourceSubscribeRegister", urls, requesterId}));
        return current();
    }
    bool BMCResourceSubscribeHandle(const std::string& requestText) override {
        add(Value::array({"BMCResourceSubscribeHandle", requestText}));
        return current();
    }
    bool TarnAlertSubscribeHandle(const std::string& requestText) override {
        add(Value::array({"TarnAlertSubscribeHandle", requestText}));
        return current();
    }
    Value getResourceData(const Value&) override { return nullptr; }
    Value checkIfDataAvailable(const Value&) override { return nullptr; }

private:
    bool current() {
        std::lock_guard lock(mutex_);
        return answer_;
    }
    std::mutex mutex_;
    Value token_;
    bool answer_ = true;
};

// A shipped file of the source tree, or an empty text.
inline std::string readShipped(const std::string& relative) {
    std::ifstream in(TempInstallRoot::sourceDir() + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class FixtureCollectorService {
public:
    static constexpr const char* CLASS_PREFIX = "fixture.routes.";

    // Starts the channel on a free port with the agent token, the plug-in
    // pair ["Sms", "1"] and the timer table; the models are installed and
    // the registry loaded from a ClassMap.ini written into the root.
    // realClasses maps further models to collector classes the test has
    // added to the factory table (the real collectors that exist).
    FixtureCollectorService(const TempInstallRoot& root, std::map<std::string, FixtureModel> models,
                            Value timers = Value::object(), const Value& realClasses = Value::object())
        : state_(std::make_shared<State>()), timers_(std::move(timers)) {
        state_->models = std::move(models);
        BaseLibAdapter::Services services;
        services.collectorService = std::make_shared<FakeCollectorService>();
        services.subscribe = subscribe_;
        services.bmcLink = std::make_shared<FakeBmcLink>();
        Value classMap = Value::object();
        {
            std::lock_guard lock(state_->mutex);
            for (const auto& [name, model] : state_->models) {
                install(name);
                classMap[name] = Value{{"class", CLASS_PREFIX + name}, {"keys", ""}};
            }
        }
        // A real class takes the PCI class keys the shipped registry gives it.
        const auto shipped = parseJsonText(readShipped("config/ClassMap.ini"));
        for (const auto& [name, classPath] : realClasses.items()) {
            Value keys = "";
            if (shipped && shipped->is_object() && shipped->contains(name) && (*shipped)[name].is_object())
                keys = (*shipped)[name].value("keys", Value(""));
            classMap[name] = Value{{"class", classPath}, {"keys", keys}};
        }
        classMap["BeforeTimer"] = "";
        classMap["AfterTimer"] = "";
        loadRegistry(root, classMap, timers_);
        BaseLibAdapter::setServices(services);
        services_ = services;
        BaseLibAdapter::setKELOToken(token());
        BaseLibAdapter::setTARNSmsInfo(Value::array({"Sms", "1"}));
        BaseLibAdapter::setKeloTimersCfg(timers_);

        KeloSocket::Server::Options options;
        options.acceptPause = std::chrono::milliseconds(0);
        options.startWait = std::chrono::seconds(60);
        server_ = std::make_unique<KeloSocket::Server>(options);
        std::weak_ptr<State> weak = state_;
        const ResultPair started = server_->initServer(0, [weak](const std::string& request, const KeloSocket::Peer& peer) {
            if (std::shared_ptr<State> state = weak.lock()) {
                std::lock_guard lock(state->mutex);
                state->requests.push_back(request);
            }
            return LibAdapter::libSocketCallFunction(request, peer);
        });
        if (started.code != 0) throw std::runtime_error("channel server: " + started.message());
        const ResultPair client = client_.initClient(server_->boundPort(), true);
        if (client.code != 0) throw std::runtime_error("channel client: " + client.message());
    }

    ~FixtureCollectorService() {
        server_.reset();
        {
            std::lock_guard lock(state_->mutex);
            for (const auto& [name, model] : state_->models) CollectorFactory::remove(CLASS_PREFIX + name);
        }
        LibAdapter::resetForTest();
    }

    FixtureCollectorService(const FixtureCollectorService&) = delete;
    FixtureCollectorService& operator=(const FixtureCollectorService&) = delete;

    // The agent token every protected request must carry.
    static std::string token() { return std::string(64, 'a'); }

    KeloSocket::Client& client() { return client_; }
    int port() const { return server_->boundPort(); }
    FixtureSubscribe& subscribe() { return *subscribe_; }
    // Puts another BMC behind the dispatcher's requests to the BMC.
    void setBmcLink(std::shared_ptr<BmcLink> link) {
        services_.bmcLink = std::move(link);
        BaseLibAdapter::setServices(services_);
    }

    // Replaces a model's fixture (it must have been named at the start).
    void setModel(const std::string& name, FixtureModel model) {
        std::lock_guard lock(state_->mutex);
        if (!state_->models.count(name)) throw std::logic_error("unknown fixture model " + name);
        state_->models[name] = std::move(model);
    }

    // Every request text the channel received, in order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(state_->mutex);
        return state_->requests;
    }
    // The requests of one channel method (e.g. "libRESTfulInterface") naming a model.
    std::vector<SocketModel> requestsFor(const std::string& model) const {
        std::vector<SocketModel> found;
        for (const std::string& text : requests()) {
            std::optional<Value> parsed = parseJsonText(text);
            if (!parsed || !parsed->is_object()) continue;
            SocketModel record = SocketModel::getSockModel(*parsed);
            if (record.modelName == model) found.push_back(std::move(record));
        }
        return found;
    }
    void clearRequests() {
        std::lock_guard lock(state_->mutex);
        state_->requests.clear();
    }

    // Each handler call as [model, operation, data, item1, ...].
    std::vector<Value> handlerCalls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }

private:
    BaseLibAdapter::Services services_;
    struct State {
        std::mutex mutex;
        std::map<std::string, FixtureModel> models;
        std::vector<std::string> requests;
        std::vector<Value> calls;
    };

    void install(const std::string& name) {
        std::weak_ptr<State> weak = state_;
        auto read = [weak, name](Collector& self, const CallArgs& items) -> Value {
            std::shared_ptr<State> state = weak.lock();
            if (!state) return Value::array({500, "fixture gone"});
            std::lock_guard lock(state->mutex);
            const FixtureModel& model = state->models.at(name);
            if (model.read) return model.read(self, items);
            if (!model.readFailure.is_null()) return model.readFailure;
            if (items.empty() || items[0].is_null()) {
                for (const auto& [key, value] : model.attributes.items()) self.setAttribute(key, value);
                self.setItems(model.ids);
                return nullptr;
            }
            const std::string id = items[0].is_string() ? items[0].get<std::string>() : toDisplayText(items[0]);
            const auto member = model.members.find(id);
            if (member == model.members.end()) return Value::array({404, "The resource does not exist."});
            for (const auto& [key, value] : member->items()) self.setAttribute(key, value);
            return nullptr;
        };
        auto handler = [weak, name](const char* operation, FixtureModel::Handler FixtureModel::* slot) {
            return [weak, name, operation, slot](Collector& self, const CallArgs& args) -> Value {
                std::shared_ptr<State> state = weak.lock();
                if (!state) return Value::array({500, "fixture gone"});
                FixtureModel::Handler call;
                {
                    std::lock_guard lock(state->mutex);
                    Value record = Value::array({name, operation});
                    for (const Value& arg : args) record.push_back(arg);
                    state->calls.push_back(std::move(record));
                    call = state->models.at(name).*slot;
                }
                // What the registry answers for an operation a class lacks.
                if (!call) return Value::array({404, std::string("Function name:") + operation + " is not found."});
                const CallArgs items(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
                // The registry hands over the text the dispatcher has checked.
                Value data = callArg(args, 0);
                if (data.is_string()) data = parseJsonText(data.get<std::string>()).value_or(data);
                return call(self, data, items);
            };
        };
        std::map<std::string, Operation, std::less<>> operations = {
            {"getAllInfo", read},
            {"postRequest", handler("postRequest", &FixtureModel::post)},
            {"patchRequest", handler("patchRequest", &FixtureModel::patch)},
            {"deleteRequest", handler("deleteRequest", &FixtureModel::remove)}};
        // Named operations are fixed when the class is installed.
        for (const auto& [operation, call] : state_->models.at(name).functions) operations[operation] = call;
        installClass(CLASS_PREFIX + name, std::move(operations));
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<FixtureSubscribe> subscribe_ = std::make_shared<FixtureSubscribe>();
    Value timers_;
    std::unique_ptr<KeloSocket::Server> server_;
    KeloSocket::Client client_;
};

}  // namespace kelo::test
