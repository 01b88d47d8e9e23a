// kelo_task_probe <install root> first|second
//
// first:  leaves the directories of unfinished tasks behind, as a stopped
//         service does: 6002 with files, 6003 empty, 6004 with an empty
//         folder, 1001 with a file, and a plain file.
// second: creates one task (starting the backup), waits for the backup, then
//         re-creates 1001 with the restart flag. Prints one JSON line with the
//         ids and the StartTime of 1001.
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/values/Value.h"
#include "lib/common/task/Task.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

class FixedDateTime : public kelo::DateTimeQuery {
public:
    explicit FixedDateTime(std::string text) : text_(std::move(text)) {}
    std::string getDateTime() override { return text_; }

private:
    std::string text_;
};

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using kelo::Task;
    if (argc != 3) return fail("usage: kelo_task_probe <root> first|second");
    kelo::setInstallRootForTest(argv[1]);
    const std::string phase = argv[2];
    kelo::Value out = kelo::Value::object();
    if (phase == "first") {
        Task::setDateTimeQuery(std::make_shared<FixedDateTime>("2031-02-03T04:05:06+02:00"));
        auto withFiles = Task::createTaskObj(Task::TASK_TYPE_LOG);
        auto empty = Task::createTaskObj(Task::TASK_TYPE_LOG);
        auto emptyFolder = Task::createTaskObj(Task::TASK_TYPE_LOG);
        auto kelo = Task::createTaskObj(Task::TASK_TYPE_Kelo);
        if (!withFiles.ok() || !empty.ok() || !emptyFolder.ok() || !kelo.ok()) return fail("creation failed");
        const std::string dir = withFiles.task->getTaskLogPath();
        writeFile(dir + "/a.txt", "alpha");
        ::mkdir((dir + "/sub").c_str(), 0750);
        writeFile(dir + "/sub/b.txt", "beta");
        ::mkdir((emptyFolder.task->getTaskLogPath() + "/nothing").c_str(), 0750);
        writeFile(kelo.task->getTaskLogPath() + "/upgrade.log", "kelo");
        writeFile(kelo::installPath("log/tasks/note.txt"), "a plain file");
        Task::waitForBackup();
        out["ids"] = {withFiles.task->getTaskId(), empty.task->getTaskId(), emptyFolder.task->getTaskId(),
                      kelo.task->getTaskId()};
    } else if (phase == "second") {
        Task::setDateTimeQuery(std::make_shared<FixedDateTime>("2031-02-03T09:00:00+02:00"));
        auto next = Task::createTaskObj(Task::TASK_TYPE_LOG);
        if (!next.ok()) return fail("creation failed: " + next.message);
        Task::waitForBackup();
        auto kelo = Task::createTaskObj(Task::TASK_TYPE_Kelo, true);
        if (!kelo.ok()) return fail("creation of 1001 failed: " + kelo.message);
        out["ids"] = {next.task->getTaskId(), kelo.task->getTaskId()};
        out["KeloStartTime"] = kelo.task->getTaskInfo()["StartTime"];
    } else {
        return fail("unknown phase " + phase);
    }
    // A stop: nothing finished, nothing archived by this process.
    Task::shutdown();
    std::printf("%s\n", kelo::toJsonText(out).c_str());
    return 0;
}
