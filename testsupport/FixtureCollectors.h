// Fixture collectors: collector classes for the models of subsystems not
// built yet (storage, Ethernet, optical modules, HBAs), answering from fixed
// records, installed in the real model registry. The registry then maps their
// results exactly as it maps a real collector's (lists from `items`, records
// from the public members, refusals through getJsonErrorByArray, request
// results with the object's members, the body checked first).
//
//   test::FixtureCollectors collectors;
//   collectors.install();                         // the classes of MODELS
//   test::writeClassMap(root, collectors.classMap()); LibAdapter::initResources();
//   collectors.setList("Drives", {"PCH_0000:00:17.0_host0"});
//   collectors.setRecord("Drives", {"PCH_0000:00:17.0_host0"}, {{"Protocol", "SATA"}});
//   collectors.setTask("Team", "POST", {}, 3);    // TaskId 3, "New task is created."
//
// A read of items nobody set is refused as the collectors refuse an unknown
// id, [404, "The resource does not exist."].
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Value.h"

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace kelo::test {

class FixtureCollectors {
public:
    using Items = std::vector<std::string>;
    static constexpr const char* NOT_EXIST = "The resource does not exist.";
    static constexpr const char* TASK_CREATED = "New task is created.";
    // The models the Redfish routes read of the subsystems still missing.
    static inline const std::vector<std::string> MODELS = {
        "Nic",   "NicVlan",   "Team",    "TeamVlan",           "Bridge",     "BridgeVlan",   "Statistics",
        "Sff",   "Diag",      "OAM",     "OAMStat",            "StorageControllers",        "Battery",
        "ErrorCodes", "Drives", "RebuildState", "Volumes",     "FC",         "FCSff",        "FCSffDiag",
        "FCoE",  "iSCSI",     "NVME"};

    static std::string classPathOf(const std::string& model) { return "fixture.collectors." + model; }

    // The member ids a list read of the model answers for those items.
    void setList(const std::string& model, Value ids, Items items = {}) {
        std::lock_guard lock(state_->mutex);
        state_->reads[{model, std::move(items)}] = Read{true, std::move(ids)};
    }
    // The record a read of those items answers.
    void setRecord(const std::string& model, Items items, Value record) {
        std::lock_guard lock(state_->mutex);
        state_->reads[{model, std::move(items)}] = Read{false, std::move(record)};
    }
    // A read refused with the collector's own result pair.
    void setRefusal(const std::string& model, Items items, int code, const std::string& text) {
        std::lock_guard lock(state_->mutex);
        state_->reads[{model, std::move(items)}] = Read{false, Value::array({code, text})};
    }
    // A configuration request accepted as a background task: the collector
    // sets its TaskId and answers [200, "New task is created."].
    void setTask(const std::string& model, const std::string& method, Items items, Value taskId) {
        std::lock_guard lock(state_->mutex);
        state_->writes[{model, method, std::move(items)}] = Value{{"TaskId", std::move(taskId)}};
    }
    // A configuration request refused by the collector.
    void setWriteRefusal(const std::string& model, const std::string& method, Items items, int code,
                         const std::string& text) {
        std::lock_guard lock(state_->mutex);
        state_->writes[{model, method, std::move(items)}] = Value::array({code, text});
    }
    // Every request that reached a fixture: [model, method, request data, items].
    std::vector<Value> requests() const {
        std::lock_guard lock(state_->mutex);
        return state_->requests;
    }

    // Adds the class of every model of MODELS to the factory table.
    void install() const {
        for (const std::string& model : MODELS) {
            CollectorClass entry;
            entry.classPath = classPathOf(model);
            entry.make = [] { return std::make_shared<Collector>(); };
            const std::shared_ptr<State> state = state_;
            entry.operations.emplace("getAllInfo", [state, model](Collector& self, const CallArgs& args) {
                return state->read(self, model, args);
            });
            for (const char* method : {"POST", "PATCH", "DELETE"}) {
                std::string handler = method;
                for (char& c : handler) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                entry.operations.emplace(handler + "Request",
                                         [state, model, method = std::string(method)](Collector& self,
                                                                                       const CallArgs& args) {
                                             return state->write(self, model, method, args);
                                         });
            }
            CollectorFactory::add(std::move(entry));
        }
    }

    // The registry entries of MODELS.
    static Value classMap() {
        Value map = Value::object();
        for (const std::string& model : MODELS) map[model] = Value{{"class", classPathOf(model)}};
        return map;
    }

private:
    struct Read {
        bool list = false;
        Value value;
    };
    struct State {
        std::mutex mutex;
        std::map<std::pair<std::string, Items>, Read> reads;
        std::map<std::tuple<std::string, std::string, Items>, Value> writes;
        std::vector<Value> requests;

        static Items itemsOf(const CallArgs& args, size_t first) {
            Items items;
            for (size_t i = first; i < args.size(); ++i) {
                items.push_back(args[i].is_string() ? args[i].get<std::string>() : toDisplayText(args[i]));
            }
            return items;
        }
        Value read(Collector& self, const std::string& model, const CallArgs& args) {
            Read found;
            {
                std::lock_guard lock(mutex);
                const auto it = reads.find({model, itemsOf(args, 0)});
                if (it == reads.end()) return Value::array({404, NOT_EXIST});
                found = it->second;
            }
            if (found.list) {
                self.setItems(found.value);
                return Value();
            }
            if (found.value.is_array()) return found.value;  // a refusal
            for (const auto& [name, value] : found.value.items()) self.setAttribute(name, value);
            return Value();
        }
        Value write(Collector& self, const std::string& model, const std::string& method, const CallArgs& args) {
            const Items items = itemsOf(args, 1);
            Value outcome;
            {
                std::lock_guard lock(mutex);
                requests.push_back(Value::array({model, method, callArg(args, 0), Value(items)}));
                const auto it = writes.find({model, method, items});
                if (it == writes.end()) return Value::array({404, NOT_EXIST});
                outcome = it->second;
            }
            if (outcome.is_array()) return outcome;
            self.setAttribute("TaskId", outcome["TaskId"]);
            return Value::array({200, TASK_CREATED});
        }
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelo::test
