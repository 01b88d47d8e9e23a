// Model SenseCode, the platform-neutral half: the table of the host's disks
// with the sense codes found for them and not yet collected, the filtered
// copy of the system log that the follower thread writes and each timer
// cycle hands out once, and the cycle that asks the drive collector to take
// new codes. The platform half names the log, adds filters and parses.
#pragma once

#include "lib/common/collector/Collector.h"
#include "lib/common/foundation/values/Clock.h"
#include "lib/common/foundation/values/Value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

class SenseCode {
public:
    static constexpr std::string_view MODEL = "SenseCode";
    static constexpr std::string_view DRIVES = "Drives";
    static constexpr std::string_view FUNC_KEY = "SenseCode";

    struct DriveEntry {
        std::string id;
        std::set<std::string> codes;
        bool operator==(const DriveEntry&) const = default;
    };
    using Follower = std::function<void(const std::string& chunk, int64_t position)>;

    virtual ~SenseCode() = default;

    // ---- the drive table ----
    static void setDriveNameDict(const std::optional<std::string>& driveName, const std::string& id);
    static void delDriveNameDict(const std::optional<std::string>& driveName = std::nullopt);
    static void addSenseCodeSetForDriveDict(const std::string& driveName, const std::string& code);
    static std::set<std::string> getSenseCodeSetByDriveName(const std::optional<std::string>& driveName,
                                                            bool flush);
    static std::map<std::string, DriveEntry> getDriveNameDict();
    static void refreshResource(const std::string& id);

    // ---- the filtered copy ----
    static bool tryLockRotateLog();
    static void unLockRotateLog();
    // The follower's callback: the chunk's lines that pass the filters, in
    // filter order, appended to the copy.
    void rotateLog(const std::string& chunk, int64_t position);
    // The same with the filters and the copy's path given, for a follower
    // that outlives the instance which started it.
    static void rotateLog(const std::string& chunk, int64_t position, const std::vector<std::string>& filters,
                          const std::string& path);
    // The copy's text once; nothing while it was already handed out.
    std::optional<std::string> getLogContent();

    void checkSenseCode();
    // One read step of the follower outside its own cycle (a disk went
    // away); false when no follower has been made.
    virtual bool readFollowerOnce() { return false; }
    Value getAllInfo(const CallArgs& items);

    static int64_t curPosition();
    static void resetForTest();

protected:
    // Chooses the system log; false when there is none.
    virtual bool checkLogFilePath() { return true; }
    virtual void parseLogContent(const std::string&) {}
    virtual std::vector<std::string> filterList() const { return {"sense", "Sense"}; }
    virtual std::string rotateFilePath() const = 0;
    // The follower thread: running, and started at a position with the callback.
    virtual bool followerRunning() = 0;
    virtual void startFollower(int64_t position, Follower callback) = 0;

private:
    void startRotateThread();
    void getSenseCode();
    static void refreshDriveNameDict();
    static void refreshAllResource();
    static void refreshResourceSenseCode();
};

}  // namespace kelo
