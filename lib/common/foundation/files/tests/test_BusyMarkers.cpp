/*
 * Builds a fresh log tree for each table row and compares what findBusyMarker reports with the
 * kind and task expected there, where nullopt stands for no marker. The rows show that a plain
 * file does not count where a directory is looked for, that a task directory needs a name made of
 * digits, and that an upgrade outranks a task when both are present.
 */
#include "lib/common/foundation/files/BusyMarkers.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace kelo {
namespace {

TEST(BusyMarkers, DirectoriesMarkWorkInProgress) {
    namespace fs = std::filesystem;
    struct Row {
        std::string name;
        std::function<void(const std::string& log)> make;
        std::optional<BusyMarker::Kind> kind;
        std::string task;
    };
    const auto touch = [](const std::string& path) { std::ofstream(path) << "x"; };
    const std::vector<Row> rows = {
        {"nothing", [](const std::string&) {}, std::nullopt, ""},
        {"upgrade", [](const std::string& log) { fs::create_directories(log + "/tmp/upgrade"); },
         BusyMarker::Kind::Upgrade, ""},
        {"upgradeFile",
         [&](const std::string& log) {
             fs::create_directories(log + "/tmp");
             touch(log + "/tmp/upgrade");
         },
         std::nullopt, ""},
        {"task", [](const std::string& log) { fs::create_directories(log + "/tasks/12"); }, BusyMarker::Kind::Task,
         "12"},
        {"notDigits",
         [&](const std::string& log) {
             // A letter after the digit or a minus sign before it rules a name out, while 7 fails
             // because it is a plain file.
             fs::create_directories(log + "/tasks/1a");
             fs::create_directories(log + "/tasks/-1");
             touch(log + "/tasks/7");
         },
         std::nullopt, ""},
        {"upgradeFirst",
         [](const std::string& log) {
             fs::create_directories(log + "/tasks/3");
             fs::create_directories(log + "/tmp/upgrade");
         },
         BusyMarker::Kind::Upgrade, ""},
    };
    for (const Row& row : rows) {
        test::TempDir log;
        row.make(log.path());
        const std::optional<BusyMarker> found = findBusyMarker(log.path());
        ASSERT_EQ(found.has_value(), row.kind.has_value()) << row.name;
        // The assertion above has matched both sides, so past this line found and row.kind both
        // hold a value.
        if (!found) continue;
        EXPECT_EQ(found->kind, *row.kind) << row.name;
        EXPECT_EQ(found->task, row.task) << row.name;
    }
}

}  // namespace
}  // namespace kelo
