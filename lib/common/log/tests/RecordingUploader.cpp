/*
 * Stands in for the upload and records what the collection hands over. uploadFile takes the file's
 * mode and size, the task's public fields and, with a keep folder, a copy of the package, then
 * returns the answer given at construction. It runs on the worker's thread while a test may read
 * handOvers(), so the list is guarded by a mutex.
 */
#include "lib/common/log/tests/RecordingUploader.h"

#include "lib/common/foundation/files/CommonFile.h"
#include "lib/common/log/LogCollect.h"
#include "lib/common/log/LogCollectLog.h"
#include "lib/common/task/Task.h"

#include <sys/stat.h>

namespace kelo {

RecordingUploader::RecordingUploader(ResultPair answer, std::optional<std::string> keepFolder)
    : answer_(std::move(answer)), keepFolder_(std::move(keepFolder)) {}

ResultPair RecordingUploader::uploadFile(const LogCollect& collection, const std::string& packagePath) {
    HandOver record;
    record.packagePath = packagePath;
    struct stat st {};
    // When stat fails, the record keeps mode 0 and size -1, which no existing file reports as its
    // size.
    if (::stat(packagePath.c_str(), &st) == 0) {
        record.mode = st.st_mode & 07777;
        record.size = st.st_size;
    }
    if (const auto task = collection.task()) record.task = task->getTaskInfo();
    if (keepFolder_) {
        const size_t slash = packagePath.find_last_of('/');
        // With keep folder "/k", the package "/a/b/x.zip" is kept as "/k/x.zip".
        record.keptCopy = *keepFolder_ + "/" + (slash == std::string::npos ? packagePath : packagePath.substr(slash + 1));
        // A failed copy is logged and leaves keptCopy empty; the configured answer is still
        // returned.
        try {
            CommonFile::copyFile(packagePath, record.keptCopy);
        } catch (...) {
            collectlog::logger().error(log::unLimitedLog, "Failed to keep a copy of %s: %s", packagePath,
                                       collectlog::errorText());
            record.keptCopy.clear();
        }
    }
    collectlog::logger().info(log::unLimitedLog, "Package %s handed to the recording uploader.", packagePath);
    std::lock_guard lock(mutex_);
    handOvers_.push_back(std::move(record));
    return answer_;
}

std::vector<RecordingUploader::HandOver> RecordingUploader::handOvers() const {
    std::lock_guard lock(mutex_);
    return handOvers_;
}

}  // namespace kelo
