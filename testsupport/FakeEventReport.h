// Stands in for the BMC link's event push: records every push and answers
// as the test sets (accepted by default).
#pragma once

#include "lib/common/adapter/EventReport.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::test {

class FakeEventReport : public EventReport {
public:
    struct Push {
        std::string modelName;
        std::string eventType;
        std::array<Value, 4> items;
    };
    // Decides each answer (and may look at the cache at push time).
    using Answer = std::function<bool(const Push&)>;

    bool restEventReportInterface(const std::string& modelName, const std::string& eventType,
                                  const std::array<Value, 4>& items) override {
        Push push{modelName, eventType, items};
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            pushes_.push_back(push);
            answer = answer_;
        }
        return answer ? answer(push) : true;
    }

    void setAnswer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    void accept(bool accepted) {
        setAnswer([accepted](const Push&) { return accepted; });
    }
    std::vector<Push> pushes() const {
        std::lock_guard lock(mutex_);
        return pushes_;
    }
    // The pushes as [type, model, item1] lists, for compact checks.
    std::vector<Value> summary() const {
        std::vector<Value> out;
        for (const auto& p : pushes()) out.push_back(Value::array({p.eventType, p.modelName, p.items[0]}));
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        pushes_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Push> pushes_;
    Answer answer_;
};

}  // namespace kelo::test
