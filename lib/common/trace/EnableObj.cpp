/*
 * Turns a list of actions from a JSON option file into command-line options and runs the command
 * they describe. addParser loads the actions into parserAction_ and registers the handler; the
 * handler then walks the same list to collect, check and store the values in attrs_. After that
 * the virtual hooks setEnable and listen do the actual work with those attributes. A stop signal
 * can arrive at any point of this flow and leads to shutDown, with place_ recording how far the
 * flow had come.
 */
#include "lib/common/trace/EnableObj.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/util/SignalWatch.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kelo {
namespace {

using E = CliErrorCode;

log::Logger& logger() { return log::commonLogger(); }

std::string lower(std::string text) {
    // The cast matters: std::tolower has undefined behaviour for a negative char, such as a byte
    // of a UTF-8 sequence where char is signed.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A missing member and one that is not a string both read as empty text, which the callers treat
// as not set.
std::string member(const Value& action, const char* name) {
    const auto it = action.find(name);
    return it != action.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flagOf(const Value& action, const char* name) {
    const auto it = action.find(name);
    return it != action.end() && isTruthy(*it);
}

std::vector<std::string> splitList(const std::string& text) { return CommonUtil::splitText(text, ','); }

ResultPair failure(int code, std::string_view pattern, const std::string& name) {
    return {code, format(pattern, name)};
}

}  // namespace

EnableObj::EnableObj(std::string verb, std::string optionFile, SignalWatch* signals)
    : verb_(std::move(verb)), optionFile_(std::move(optionFile)), signals_(signals) {
    // These values remain where neither the command line nor an action's default supplies one.
    attrs_ = {{"enable", false}, {"module", Value::array()}, {"level", "debug"}, {"duration", 0}};
}

// When this runs, the subclass part is already gone and shutDown would resolve to the empty base
// version. That is why subclasses with state release the signals themselves.
EnableObj::~EnableObj() { releaseSignals(); }

void EnableObj::releaseSignals() {
    if (signals_) signals_->setHandler({});
}

// An empty optional means success; otherwise the result holds the code and text to show. Content
// that cannot be parsed or lacks the verb's list gets the read error, while a file that yields no
// data gets the open error.
std::optional<ResultPair> EnableObj::readConfigData() {
    std::optional<Value> data;
    try {
        data = JsonFile::load(installPath(optionFile_));
    } catch (const JsonDecodeError& e) {
        logger().error("read config error:%s", e.what());
        return ResultPair(E::RET_TRACE_READ_CONFIG_ERROR, std::string(E::RET_TRACE_READ_CONFIG_MSG));
    } catch (const std::exception& e) {
        logger().error("read config error:%s", e.what());
        return ResultPair(E::RET_TRACE_OPEN_CONFIG_ERROR, std::string(E::RET_TRACE_OPEN_CONFIG_MSG));
    }
    if (!data) return ResultPair(E::RET_TRACE_OPEN_CONFIG_ERROR, std::string(E::RET_TRACE_OPEN_CONFIG_MSG));
    // Points into data, so the actions have to be copied out before data is moved into parserData_
    // below.
    const Value* actions = nullptr;
    if (data->is_object()) {
        const auto enable = data->find("enable_action");
        if (enable != data->end() && enable->is_object()) {
            const auto list = enable->find(verb_);
            if (list != enable->end() && list->is_array()) actions = &*list;
        }
    }
    if (!actions) return ResultPair(E::RET_TRACE_READ_CONFIG_ERROR, std::string(E::RET_TRACE_READ_CONFIG_MSG));
    // Starts from an empty list so that a repeated call does not double the actions. Actions
    // without a name are dropped, because the name is the key for everything that follows.
    parserAction_ = Value::array();
    for (const auto& action : *actions)
        if (action.is_object() && !member(action, "name").empty()) parserAction_.push_back(action);
    parserData_ = std::move(*data);
    return std::nullopt;
}

int EnableObj::addParser(SubParsers& verbs, const std::string& help) {
    // The verb is registered before the file is read, so it exists even after a failure, though
    // without options or handler.
    auto& parser = verbs.addParser(verb_, help);
    if (auto failed = readConfigData()) {
        log::StdOutLogger::writeLine(failed->message());
        return static_cast<int>(failed->code);
    }
    for (const auto& action : parserAction_) {
        const std::string flag = member(action, "flag");
        const std::string shortFlag = member(action, "short_flag");
        // An action that lacks one of its flags cannot be given on the command line, but it stays
        // in parserAction_, so setAttr still applies its default.
        if (flag.empty() || shortFlag.empty()) continue;
        ArgSpec spec;
        spec.flags = {shortFlag, flag};
        spec.dest = member(action, "name");
        spec.help = member(action, "help");
        spec.required = flagOf(action, "required");
        spec.integer = member(action, "type") == "int";
        parser.addArgument(std::move(spec));
    }
    // The parser keeps a pointer to this object, which must therefore outlive any use of the
    // parser.
    parser.setDefaults([this](const ArgNamespace& args) { return KeloLogHandler(args); });
    return 0;
}

std::optional<ResultPair> EnableObj::KeloLogHandler(const ArgNamespace& args) {
    place_ = "KeloLogHandler";
    log::StdOutLogger::writeLine(std::string(E::RET_LOG_START_MSG));
    Value given = Value::object();
    for (const auto& action : parserAction_) {
        const std::string name = member(action, "name");
        const auto it = args.values.find(name);
        // A null means the option was not given. Leaving it out lets setAttr fall back to the
        // default.
        if (it != args.values.end() && !it->is_null()) given[name] = *it;
    }
    // The handler is installed before the checks, so shutDown may run before setEnable has done
    // anything. A subclass must cope with that.
    setSign();
    place_ = "verifyParams";
    // A refused value returns before setAttr, so the attributes are left as they were.
    if (auto failed = verifyParams(given)) return failed;
    place_ = "setAttr";
    setAttr(given);
    formatData();
    place_ = "setEnable";
    ResultPair result = setEnable();
    place_ = "listen";
    // listen runs whatever setEnable returned; the result handed back is the one from setEnable.
    listen();
    return result;
}

// Looks at values given on the command line; defaults from the option file are not checked. The
// first violation ends the search.
std::optional<ResultPair> EnableObj::verifyParams(const Value& given) const {
    for (const auto& action : parserAction_) {
        const std::string name = member(action, "name");
        const auto it = given.find(name);
        if (it == given.end()) continue;
        const Value& value = *it;
        const std::string text = toDisplayText(value);
        const auto whiteList = action.find("white_list");
        // An empty white list permits everything, and an empty value is not compared.
        if (whiteList != action.end() && whiteList->is_array() && !whiteList->empty() && !text.empty()) {
            // With use_list each element must be allowed: for the list ["a", "b"], "a,b" passes
            // and "a,c" is refused because of c.
            const std::vector<std::string> elements =
                flagOf(action, "use_list") ? splitList(text) : std::vector<std::string>{text};
            for (const auto& element : elements) {
                const bool allowed = std::any_of(whiteList->begin(), whiteList->end(), [&](const Value& entry) {
                    return toDisplayText(entry) == element;
                });
                if (!allowed) return failure(E::RET_TRACE_PARAMS_NOT_IN_WHITELIST_ERROR,
                                             E::RET_TRACE_PARAMS_NOT_IN_WHITELIST_MSG, name);
            }
        }
        const auto scope = action.find("scope");
        // Both bounds are inclusive: a scope of [1, 60] admits 1 and 60. A value that is not a
        // number skips this check.
        if (scope != action.end() && scope->is_array() && scope->size() == 2 && (*scope)[0].is_number() &&
            (*scope)[1].is_number() && value.is_number()) {
            const double number = value.get<double>();
            if (number < (*scope)[0].get<double>() || number > (*scope)[1].get<double>())
                return failure(E::RET_TRACE_PARAMS_OUT_OF_SCOPE_ERROR, E::RET_TRACE_PARAMS_OUT_OF_SCOPE_MSG, name);
        }
        if (member(action, "type") == "bool") {
            const std::string word = lower(text);
            if (word != "true" && word != "false")
                return failure(E::RET_TRACE_BOOL_PARAMS_ERROR, E::RET_TRACE_BOOL_PARAMS_MSG, name);
        }
    }
    return std::nullopt;
}

// The given value wins over the action's default. When both are absent or null, the attribute
// keeps its current value.
void EnableObj::setAttr(const Value& given) {
    for (const auto& action : parserAction_) {
        const std::string name = member(action, "name");
        Value value;
        if (const auto it = given.find(name); it != given.end()) {
            value = *it;
        } else if (const auto def = action.find("default"); def != action.end()) {
            value = *def;
        }
        if (value.is_null()) continue;
        // Numbers become text here too, so a duration of 5 is stored as "5" and formatData has to
        // parse it back.
        const std::string text = lower(toDisplayText(value));
        if (flagOf(action, "use_list")) {
            Value list = Value::array();
            for (const auto& element : splitList(text)) list.push_back(element);
            attrs_[name] = std::move(list);
        } else {
            attrs_[name] = text;
        }
    }
}

// Must follow setAttr, which leaves text behind; this restores the types of duration and enable
// that setEnable will see.
void EnableObj::formatData() {
    Value& duration = attrs_["duration"];
    if (duration.is_string()) {
        const std::string text = duration.get<std::string>();
        int64_t minutes = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), minutes);
        // A default that is no number counts as none.
        duration = ec == std::errc() && end == text.data() + text.size() ? minutes : 0;
    }
    // Minutes become seconds, so "5" ends as 300. Zero and negative values stay as they are.
    if (duration.is_number_integer() && duration.get<int64_t>() > 0) duration = duration.get<int64_t>() * 60;
    Value& enable = attrs_["enable"];
    if (enable == "true") enable = true;
    if (enable == "false") enable = false;
}

ResultPair EnableObj::setEnable() { return {E::RET_OK, std::string(E::RET_OK_MSG)}; }

void EnableObj::setSign() {
    // The handler captures this, so it has to be taken back before the object goes.
    if (signals_) signals_->setHandler([this](int signal) { stopHandler(signal); });
}

void EnableObj::stopHandler(int signal) {
    shutDown();
    // place_ is atomic because the handler may run while the command flow is still changing it. It
    // points to string literals, so the loaded pointer stays valid.
    logger().info("server process is stop by kill, %s, %s", signal, std::string(place_.load()));
}

}  // namespace kelo
