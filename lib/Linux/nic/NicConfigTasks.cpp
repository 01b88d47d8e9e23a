// Configuration requests of ports, VLANs and teams: the operating-system
// gate, the checks under the kept object's task lock, the task through the
// task registry, and the task thread that runs the worker on a copy of the
// object and releases the object afterwards.
#include "lib/Linux/nic/Nic.h"

#include "lib/common/adapter/LibAdapter.h"
#include "lib/Linux/BaseLibManage/HostPaths.h"
#include "lib/Linux/HostGuard/HostGuard.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/bmc/EventRequest.h"
#include "lib/common/collector/RefreshThreads.h"
#include "lib/common/foundation/files/CommonFile.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/nic/NetworkConfigure.h"

#include <algorithm>
#include <filesystem>

namespace kelo::Linux {
namespace {

using NC = NetworkConfigure;

log::Logger& logger() { return log::commonLogger(); }

// One thread per task, keyed by the task id: an id is not given again
// before its task is finished and cleaned up.
RefreshThreads& taskThreads() {
    // One set serves all Nic objects. It is built on first use, and joinConfigTasks waits on the
    // same set.
    static RefreshThreads threads("NicConfigTask");
    return threads;
}

// A string passes through as it is and another value as its display text, so a task Id can be
// looked up whether it arrives as text or as a number.
std::string textOf(const Value& v) { return v.is_string() ? v.get<std::string>() : toDisplayText(v); }

// Ends a task that will not run its worker.
void endInException(const std::shared_ptr<Task>& task, const std::string& reason) {
    task->setTaskSeverity("Warning");
    task->setTaskMessageArgs(Value::array({reason}));
    task->setTaskState(std::string(Task::s_exception));
    task->setTaskProgress(100);
}

}  // namespace

// --- Operating-system gate -------------------------------------------------------------

ResultPair Nic::checkOSSupport() {
    // Support depends on the vendor: "Red Hat" is judged by its major version, "VelmarOS" by its
    // kernel version, and another vendor is refused. Code 0 means supported; runConfigRequest
    // turns a refusal into a 404.
    const auto os = LibAdapter::getExistResource("OS", LibAdapter::ALL_SLOT);
    if (!os || !os->is_object()) return {1, "Failed to get OS info."};
    const Value vendor = requestMember(*os, "Vendor");
    if (vendor == "Red Hat") {
        const Value version = requestMember(*os, "MajorVersion");
        std::optional<int64_t> major;
        // The version may be a number or text, so 7 and " 7 " both give 7. Text that is no number
        // leaves major empty, which the next test refuses together with versions below 7.
        if (version.is_number_integer()) major = version.get<int64_t>();
        else if (version.is_string()) major = text::toInt<int64_t>(text::strip(version.get<std::string>()));
        if (!major || *major < 7)
            return {1, format("%s system main version: %s does not support network configuration.", vendor, version)};
        return {0, "ok"};
    }
    if (vendor == "VelmarOS") {
        const Value kernel = requestMember(*os, "KernelVersion");
        const std::string k = kernel.is_string() ? kernel.get<std::string>() : "";
        // The closing dots keep the match to whole version parts: "3.10.0" passes, while "3.100.1"
        // and "40.1" do not.
        if (!text::startsWith(k, "3.10.") && !text::startsWith(k, "4."))
            return {1, format("%s system kernel: %s does not support network configuration.", vendor, kernel)};
        return {0, "ok"};
    }
    return {1, format("The %s system does not support network configuration.", vendor)};
}

// --- The three handlers ------------------------------------------------------------------

Value Nic::postRequest(const CallArgs& args) {
    const Value& body = callArg(args, 0);
    const Value& id = callArg(args, 1);
    logger().info(log::unSyslog, "post Nic_%s_%s_%s.", id, callArg(args, 2), callArg(args, 3));
    // The three members start as null. The worker reads a null link status or address list as "not
    // requested" and leaves that part alone, while a null OnBoot is filled in by handleOnBoot.
    Value table{{std::string(NC::sLINKSTATUS), nullptr},
                {std::string(NC::sIPV4ADDRLIST), nullptr},
                {std::string(NC::sONBOOTCAMEL), nullptr}};
    return postActionRequestWithModelName(body, std::move(table), std::string(MODEL), {id}).toValue();
}

ResultPair Nic::postActionRequestWithModelName(const Value& requestData, Value table, const std::string& modelName,
                                               const ItemIds& items, bool isVlan) {
    // The references captured here stay valid because runConfigRequest calls the checks before it
    // returns, not on the task's thread. A failure of one of these steps becomes a 400, whatever
    // code the step itself gave.
    const auto checks = [&](Nic& kept, Value& t) -> ResultPair {
        if (ResultPair r = CommonMethods::getDictFromRequestData(requestData, &t); r.code != 0) return {400, r.data};
        // Runs on the table after the body has been read into it, so the order of these two steps
        // matters.
        if (ResultPair r = checkPatchInfo(t, isVlan); r.code != 0) return {400, r.data};
        // Only a team request that names ports gets this test. It compares the ports the kept
        // object has now with those requested, which is why it needs the kept object and must run
        // under its lock.
        if (modelName == "Team" && t.contains(std::string(NC::sPORTS))) {
            ResultPair r = kept.checkAddedPortsIsSlave(kept.attribute(NC::sPORTS), t[std::string(NC::sPORTS)]);
            if (r.code != 0) return {400, r.data};
        }
        return {0, ""};
    };
    return runConfigRequest(&requestData, std::move(table), modelName, items, checks,
                            [](const std::shared_ptr<Nic>& copy) -> ConfigWorker {
                                // The worker holds the copy by shared pointer, which keeps the
                                // copy alive for as long as the task's thread needs it.
                                return [copy](const Value& t, const std::string& m, const Value& a, const Value& b) {
                                    return copy->doPostActionRequest(t, m, a, b);
                                };
                            });
}

ResultPair Nic::postRequestWithModelName(const Value& requestData, Value table, const std::vector<std::string>& keys,
                                         const std::string& modelName, const ItemIds& items) {
    // Creation differs from the action request in passing the expected keys to the body reader and
    // in asking the kept object's checkPostInfo and checkObjExist, in that order. The first
    // failure ends the checks with a 400.
    const auto checks = [&](Nic& kept, Value& t) -> ResultPair {
        if (ResultPair r = CommonMethods::getDictFromRequestData(requestData, &t, keys); r.code != 0)
            return {400, r.data};
        if (ResultPair r = kept.checkPostInfo(t); r.code != 0) return {400, r.data};
        if (ResultPair r = kept.checkObjExist(t); r.code != 0) return {400, r.data};
        return {0, ""};
    };
    return runConfigRequest(&requestData, std::move(table), modelName, items, checks,
                            [](const std::shared_ptr<Nic>& copy) -> ConfigWorker {
                                return [copy](const Value& t, const std::string& m, const Value& a, const Value& b) {
                                    return copy->doPostRequest(t, m, a, b);
                                };
                            });
}

ResultPair Nic::deleteRequestWithModelName(const std::string& modelName, const ItemIds& items) {
    // A removal has no table to validate, so its checks accept at once. The null body pointer
    // passed below is what marks the request as a removal for runConfigRequest.
    const auto checks = [](Nic&, Value&) { return ResultPair{0, ""}; };
    return runConfigRequest(nullptr, Value(), modelName, items, checks,
                            [](const std::shared_ptr<Nic>& copy) -> ConfigWorker {
                                return [copy](const Value&, const std::string& m, const Value& a, const Value& b) {
                                    return copy->doDeleteRequest(Value(), m, a, b);
                                };
                            });
}

ResultPair Nic::runConfigRequest(const Value* requestData, Value table, const std::string& modelName,
                                 const ItemIds& items, const ConfigChecks& checks, const WorkerOf& workerOf) {
    // An unsupported system is answered before the object is looked up, so nothing of the object
    // or its task slot is touched. The final 200 of this method says only that a task was started;
    // the outcome of the configuration is written to the task later by managerThread.
    if (ResultPair gate = checkOSSupport(); gate.code != 0) return {404, gate.data};
    // A null pointer is a removal and passes, while a body that is present but null is refused.
    if (requestData && requestData->is_null()) return {400, "The request data cannot be empty."};
    // The cast also gives null for an object that is not a Nic, so both cases are answered as a
    // missing resource.
    const auto kept = std::dynamic_pointer_cast<Nic>(LibAdapter::getClassObjectByItems(modelName, items));
    if (!kept) {
        logger().error("%s_%s_%s resource not exists.", modelName, items[0], items[1]);
        return resourceNotExist();
    }
    if (requestData) logger().info("Post request data is %r.", *requestData);

    std::shared_ptr<Task> task;
    // Testing the slot and filling it happen under one lock. Without that, two requests for the
    // same object could both find the slot empty and both start a task. The lambda's end releases
    // the lock before the copy is made.
    const ResultPair refusal = [&]() -> ResultPair {
        std::lock_guard lock(kept->getTaskMutex());
        if (const auto& running = kept->taskSlot_->task)
            return {400, format("Task ID: %s is running.", running->getTaskId())};
        std::optional<std::string> name;
        if (!items[0].is_null()) {
            // A null first item means the request addresses no single port, and the name stays
            // empty. An item that is given must be a string that resolves to an interface name,
            // otherwise the answer is a 404.
            name = items[0].is_string() ? kept->getBdfNicNameByBDF(items[0].get<std::string>()) : std::nullopt;
            if (!name) return {404, "The resource name does not exist."};
        }
        // The name goes into the slot because copyForWorker takes it from there into the copy's
        // nicName_, which the worker passes to its commands.
        kept->taskSlot_->nicName = name;
        // A removal has no body and skips the bond test: a slave port leaves
        // its team through the team's own removal.
        if (requestData && name && isIfaceSlave(*name))
            return {400, format("%s is the slave port of a bond, doesn't support configuration.", *name)};
        // The checks receive the table by reference and fill it in. The thread started below gets
        // this checked table, so they have to run before it is captured.
        if (ResultPair r = checks(*kept, table); r.code != 0) return r;
        // The first element has two meanings: the task id when a task was created, and the failure
        // text when the pointer is null.
        auto [id, created] = createConfigTask();
        if (!created) return {500, id};
        task = created;
        // From this line on, another request for the object is refused as running, until
        // clearConfigTaskInfo empties the slot.
        kept->taskSlot_->task = task;
        setAttribute("TaskId", id);
        return {0, ""};
    }();
    if (refusal.code != 0) {
        if (refusal.code == 404) logger().error("%s_%s_%s resource name not exists.", modelName, items[0], items[1]);
        logger().error("%s", refusal.message());
        return refusal;
    }

    // From here the task exists: every way out ends it.
    try {
        // The copy is made after the locked block has ended, since copyForWorker locks the slot's
        // mutex itself, and after the name was stored, since it reads that name.
        const std::shared_ptr<Nic> copy = kept->doDeepCopyObj();
        ConfigWorker worker = workerOf(copy);
        // The items are copied by value because the thread goes on after this call, and the
        // caller's array, has ended.
        const Value item1 = items[0], item2 = items[1];
        const bool started = taskThreads().startIfIdle(
            std::to_string(task->getTaskId()), [kept, worker, table, modelName, item1, item2] {
                // The lambda holds the kept object, so the object lives until managerThread has
                // released the task slot.
                kept->managerThread(worker, table, modelName, item1, item2);
            });
        if (!started) throw std::runtime_error("the task's thread is still running");
    } catch (const std::exception& e) {
        logger().error("Failed to start the configuration task: %s", e.what());
        endInException(task, format("Failed to start the configuration task. Cause: %s", e.what()));
        // The slot has to be emptied here as well, because no thread will do it. Otherwise each
        // later request for this object would be refused with "is running".
        kept->clearConfigTaskInfo();
        return {500, format("Failed to start the configuration task. Cause: %s", e.what())};
    }
    return {200, "New task is created."};
}

// --- Tasks ---------------------------------------------------------------------------------

std::pair<Value, std::shared_ptr<Task>> Nic::createConfigTask() {
    // The registry's answer carries only the Id of the new task, so the object itself is fetched
    // in a second step with getTaskObj. The task counts as created only if both steps succeed.
    const Value answer = LibAdapter::callClassFunc("Task", "createTaskObj", {std::string(NC::taskType), false});
    const auto pair = ResultPair::fromValue(answer);
    std::shared_ptr<Task> task;
    if (pair && pair->code == 200) task = Task::getTaskObj(textOf(requestMember(pair->data, "Id")));
    if (!task) {
        // Three failures are told apart: a 200 whose Id finds no task, a refusal with its own
        // message, and an answer that is not a result pair and is shown as it came.
        const std::string cause = pair ? (pair->code == 200 ? "the task is not registered." : pair->message())
                                       : toDisplayText(answer);
        return {format("Failed to create a task. Cause: %s", cause), nullptr};
    }
    // Resolution and message id are set before the task is handed out, so they are in place when
    // the worker's thread or a failed start adds the message arguments.
    task->setTaskResolution(std::string(NC::taskResolution));
    task->setTaskMessageId(std::string(NC::taskMessageId));
    task->setTaskState(std::string(Task::s_new));
    return {task->getTaskId(), task};
}

Value Nic::getRunningTaskId(const std::shared_ptr<Task>& task) { return task ? Value(task->getTaskId()) : Value(); }

std::shared_ptr<Task> Nic::getConfigTaskInfo() const {
    std::lock_guard lock(taskSlot_->mutex);
    // The returned shared pointer keeps the task alive for the caller even if the slot is emptied
    // right after the lock is released.
    return taskSlot_->task;
}

void Nic::setConfigTaskInfo(std::shared_ptr<Task> task) {
    std::lock_guard lock(taskSlot_->mutex);
    taskSlot_->task = std::move(task);
}

void Nic::clearConfigTaskInfo() {
    std::shared_ptr<Task> task;
    {
        // The task is taken out under the lock and finished after it, so finishTask does not run
        // while the slot is locked. A second call finds the slot empty and does nothing.
        std::lock_guard lock(taskSlot_->mutex);
        task = std::move(taskSlot_->task);
        taskSlot_->task.reset();
    }
    if (task) task->finishTask();
}

void Nic::setBdfNicName(const std::optional<std::string>& name) {
    std::lock_guard lock(taskSlot_->mutex);
    taskSlot_->nicName = name;
}

void Nic::copyForWorker(Nic& copy) const {
    // The worker gets its own attributes, so a refresh of the kept object during the task does not
    // change the address and port lists the worker compares against.
    const Value bag = attributes();  // a copy: addresses and ports stay as accepted
    copy.updateAttributes([&](Value& target) { target = bag; });
    copy.setLocalBdfKeys(localBdfKeys());
    // The slot is shared, not copied: the copy and the kept object see the same running task, and
    // clearing it through one clears it for both.
    copy.taskSlot_ = taskSlot_;
    std::lock_guard lock(taskSlot_->mutex);
    // An empty string stands for "no interface name"; configIPInfo refuses it when addresses are
    // requested.
    copy.nicName_ = taskSlot_->nicName.value_or("");
}

std::shared_ptr<Nic> Nic::doDeepCopyObj() const {
    auto copy = std::make_shared<Nic>();
    copyForWorker(*copy);
    return copy;
}

void Nic::managerThread(const ConfigWorker& worker, const Value& table, const std::string& modelName,
                        const Value& item1, const Value& item2) {
    // This runs on the task's thread with the kept object as this, while the worker acts on the
    // copy. The task is held in a local pointer, so it can still be updated whatever happens to
    // the slot.
    const std::shared_ptr<Task> task = getConfigTaskInfo();
    if (!task) return;
    if (!worker) {
        // A task nobody works on would hold the object for ever.
        endInException(task, "No worker for the configuration task.");
        clearConfigTaskInfo();
        return;
    }
    task->setTaskState(std::string(Task::s_running));
    task->setTaskProgress(0);
    ResultPair result;
    // An exception that left the worker would skip the lines below, and the task would stay
    // running with the object locked to it. Both handlers therefore turn it into an ordinary
    // failed result.
    try {
        result = worker(table, modelName, item1, item2);
    } catch (const std::exception& e) {
        result = {1, format("Configuration failed. Cause: %s", e.what())};
    } catch (...) {
        result = {1, "Configuration failed."};
    }
    const bool failed = result.code != 0;
    if (failed) {
        task->setTaskSeverity("Warning");
        logger().error("%s", result.toValue());
    }
    // A worker may return a ready list of message arguments, which is used as it is. Another
    // result is wrapped, so its message becomes the single argument.
    const Value args = result.data.is_array() ? result.data : Value::array({result.message()});
    try {
        // The reload also follows a failed worker, which may have changed some files before it
        // stopped. Its own failure does not alter the result of the task, which is already settled
        // in failed.
        reloadnmcli();
    } catch (const std::exception& e) {
        logger().error("Failed to reload nmcli: %s", e.what());
    }
    // Arguments are set before the state, so a reader who sees the final state also finds the
    // message that belongs to it.
    task->setTaskMessageArgs(args);
    task->setTaskState(std::string(failed ? Task::s_exception : Task::s_completed));
    task->setTaskProgress(100);
    // Emptying the slot comes last: until then new requests are refused, and none can start while
    // this task is still being written to.
    clearConfigTaskInfo();
}

void Nic::joinConfigTasks() { taskThreads().joinAll(); }

// --- The port action's worker and the hooks of the other collectors ------------------------

ResultPair Nic::doPostActionRequest(const Value& table, const std::string& modelName, const Value& item1,
                                    const Value& item2) {
    if (!table.is_object()) return {1, format("Request data: %s is invalid.", table)};
    // The table is const, so a copy is made that handleOnBoot can extend.
    Value request = table;
    // OnBoot must be settled before writeConfigFile runs, as that method writes the member only if
    // it is not null. Without a requested link status the present one decides.
    handleOnBoot(request, requestMember(request, NC::sLINKSTATUS), attribute(NC::sLINKSTATUS));
    // The addresses kept at acceptance are the present state to compare with. Each step ends the
    // worker at its first error and does not take back the steps before it.
    if (ResultPair r = configIPInfo(nicName_, request, attribute(NC::sIPV4ADDRLIST)); r.code != 0) return r;
    if (const Value link = requestMember(request, NC::sLINKSTATUS); !link.is_null()) {
        // A value other than the link-down constant brings the interface up. The link is set after
        // the addresses, so configGateway already knows from the request whether the link is about
        // to go down.
        if (ResultPair r = configIPLinkStatus(nicName_, link != std::string(NC::sLINKDOWN)); r.code != 0) return r;
    }
    // The file follows the live changes, so when an ip or route command fails, the ifcfg file
    // keeps its old content.
    if (ResultPair r = writeConfigFile(request, nicName_, false); r.code != 0) return r;
    // The refresh reads the new state back. The task fails without a status of 200, though the
    // interface and its file have been changed by then.
    if (refreshWhileConfiguring(modelName, "Dynamic", false, nullptr, {item1, item2}).value("status", Value()) != 200)
        return {1, "Failed to refresh resource."};
    return {0, "Modify IP successfully."};
}

ResultPair Nic::doPostRequest(const Value&, const std::string& modelName, const Value&, const Value&) {
    // A plain port can be neither created nor removed. The code 1 given here, and in the removal
    // below, makes managerThread end the task in the exception state.
    return {1, format("%s resources cannot be created.", modelName)};
}

ResultPair Nic::doDeleteRequest(const Value&, const std::string& modelName, const Value&, const Value&) {
    return {1, format("%s resources cannot be removed.", modelName)};
}

// The neutral answers of the hooks: the checks accept their input, and no team id is known for a
// name. With the last one, getAddedLocation fails for a team.
ResultPair Nic::checkPostInfo(const Value&) { return {0, ""}; }
ResultPair Nic::checkObjExist(const Value&) { return {0, ""}; }
ResultPair Nic::checkAddedPortsIsSlave(const Value&, const Value&) { return {0, ""}; }
std::optional<std::string> Nic::getTeamIdByName(const std::string&) { return std::nullopt; }

Value Nic::refreshWhileConfiguring(const std::string& model, const std::string& funcKey, bool needList,
                                   const Value& childModel, const std::array<Value, 4>& items) {
    // The object lives until the return, so the refresh runs wholly within its scope. Calling the
    // library without it would be an ordinary refresh.
    const ConfigureRefresh refreshing;
    return LibAdapter::libTimerInterface(model, funcKey, needList, nullptr, childModel, items);
}

// Runs the steps and calls undo once if they report a code other than 0 or throw. After success
// undo is not called. A thrown exception goes on to the caller after the undo, so the caller still
// learns the cause.
ResultPair Nic::undoneOnFailure(const std::function<ResultPair()>& steps, const std::function<void()>& undo) {
    ResultPair result;
    try {
        result = steps();
    } catch (...) {
        undo();
        throw;
    }
    if (result.code != 0) undo();
    return result;
}

ResultPair Nic::getAddedLocation(const std::string& modelName, const Value& item1, const Value& item2) {
    // The way to the new object's id depends on the model. A team is known to the caller by name,
    // so the list is refreshed first and the id then looked up by that name. For other models
    // item1 already is the id of the parent, whose list is refreshed.
    Value id = item1;
    if (modelName == "Team") {
        LibAdapter::libTimerInterface(modelName, "All", true);
        const auto team = item1.is_string() ? getTeamIdByName(item1.get<std::string>()) : std::nullopt;
        if (!team) return {1, format("Failed to get location of %s.", modelName)};
        id = *team;
    } else {
        LibAdapter::libTimerInterface(modelName, "All", true, nullptr, nullptr, {item1});
    }
    // The second refresh fills the new object itself, now that the first has brought it into the
    // list. Only its status decides whether a location is returned.
    const Value refreshed = LibAdapter::libTimerInterface(modelName, "All", false, nullptr, nullptr, {id, item2});
    if (refreshed.value("status", Value()) != 200) return {1, "Failed to refresh resource."};
    return EventRequest::shared().getRealUrl(modelName, id, item2);
}

// --- Files and interface names ----------------------------------------------------------------

ResultPair Nic::deleteConfigurationFile(const std::string& name, bool isVlan) {
    const ResultPair found = getIPConfigurationFile(name, isVlan);
    // A failed lookup counts as success, since there is nothing to delete. This makes a repeated
    // removal harmless to its caller.
    if (found.code != 0) return {0, "Delete cfg file successfully."};
    try {
        for (const Value& file : found.data) {
            const std::string path = HostPaths::path(file.get<std::string>());
            // The guard is asked for each file just before its removal. A refusal is thrown so
            // that it takes the same way out as a file system error; files removed earlier in the
            // loop stay removed.
            if (HostGuard::refusedNetworkConfigWrite(path, HostPaths::path("/etc")))
                throw std::runtime_error("refused outside the fixture /etc");
            // A file that has vanished since the lookup does not throw here, as remove only
            // returns false for it.
            std::filesystem::remove(path);
        }
    } catch (const std::exception& e) {
        logger().error("Failed to delete configuration file, reason is %s", e.what());
        return {1, "Failed to delete configuration file,"};
    }
    return {0, "Delete cfg file successfully."};
}

ResultPair Nic::getIfaceList() {
    const auto content = getFileContent(HostPaths::path("/proc/net/dev"), false);
    if (!content) return {1, "Failed to read /proc/net/dev."};
    std::vector<std::string> names;
    for (const std::string& line : text::lines(*content)) {
        const auto fields = text::fields(line);
        if (fields.empty()) continue;
        const size_t colon = fields[0].find(':');
        // The two heading lines of /proc/net/dev have no colon in their first field, which is how
        // they are skipped. A row starting with "eth0:" gives "eth0", as does one where the first
        // counter follows the colon directly.
        if (colon == std::string::npos) continue;
        const std::string name = fields[0].substr(0, colon);
        // One such interface fails the whole call, so the caller gets no partial list.
        if (text::startsWith(name, "__tmp"))
            return {1, format("An interface starting with __tmp (%s) was encountered.'This cannot safely continue.",
                              name)};
        names.push_back(name);
    }
    // Sorting makes the result independent of the order in which the kernel lists the interfaces.
    std::sort(names.begin(), names.end());
    Value list = Value::array();
    for (auto& n : names) list.push_back(std::move(n));
    return {0, list};
}

}  // namespace kelo::Linux
