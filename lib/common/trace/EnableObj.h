// The data-driven option base of the tool's switch verbs: the options, their
// checks and defaults come from an option file (its member enable_action,
// under the verb's name), not from the program. A subclass decides what the
// switch does (setEnable) and what a stop signal undoes (shutDown).
#pragma once

#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"
#include "lib/common/util/ArgParse.h"

#include <atomic>
#include <optional>
#include <string>

namespace kelo {

class SignalWatch;

class EnableObj {
public:
    // The verb's name (the member of enable_action), its option file below
    // the install root, and the watch that takes the stop signals.
    EnableObj(std::string verb, std::string optionFile, SignalWatch* signals);
    // Takes the stop handler back from the watch.
    virtual ~EnableObj();

    // Takes the stop handler back, waiting for one that runs. A subclass
    // whose shutDown uses its own members calls it in its destructor, before
    // they go.
    void releaseSignals();
    EnableObj(const EnableObj&) = delete;
    EnableObj& operator=(const EnableObj&) = delete;

    // Adds the verb's sub-parser and its options; 0, or the code of an
    // option file that cannot be read (its text printed first).
    int addParser(SubParsers& verbs, const std::string& help);
    // The whole command flow.
    std::optional<ResultPair> KeloLogHandler(const ArgNamespace& args);

    // The attributes the actions set (after setAttr and formatData).
    const Value& attributes() const { return attrs_; }

protected:
    virtual ResultPair setEnable();
    virtual void listen() {}
    virtual void shutDown() {}
    // The option file's whole content.
    const Value& parserData() const { return parserData_; }
    Value& attrs() { return attrs_; }

private:
    std::optional<ResultPair> readConfigData();
    std::optional<ResultPair> verifyParams(const Value& given) const;
    void setAttr(const Value& given);
    void formatData();
    void setSign();
    void stopHandler(int signal);

    std::string verb_;
    std::string optionFile_;
    SignalWatch* signals_;
    Value parserData_;
    Value parserAction_ = Value::array();
    Value attrs_;
    // Where the flow is, for the stop handler's log line.
    std::atomic<const char*> place_{"addParser"};
};

}  // namespace kelo
