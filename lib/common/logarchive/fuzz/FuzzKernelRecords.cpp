// Fuzz target: the kernel's records as /dev/kmsg hands them out, whose texts
// carry what drives and processes chose (a device's model, a program's
// name). The follower reads them from a fixture file at a resume position
// and passes on the texts of kernel-facility records only; the sense-code
// reader parses them against the shipped rule table; the memory collector's
// copy turns records into their texts.
//
// Input: the first byte is the sequence number the follower resumes at
// (0: at the end), the rest the device's text, one record a line.
#include "lib/Linux/memory/Memory.h"
#include "lib/Linux/raidAndDisk/SenseCode.h"
#include "lib/common/BaseLibManage/TextParts.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "lib/common/logarchive/KernelLogFollower.h"
#include "lib/common/logarchive/KernelRecord.h"
#include "testsupport/fuzz/Expect.h"
#include "testsupport/fuzz/QuietLogs.h"
#include "testsupport/fuzz/ScratchFolder.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace kelo;

const std::vector<std::string> DISKS = {"sda", "sdb", "nvme0n1"};

using kelo::fuzz::expect;

struct World {
    std::filesystem::path kmsg;
    std::vector<std::string> keys;  // the sense keys of the rule table
    std::set<std::string> codes;    // and every code it gives
};

// An install root with the shipped rule table, and the disks the sense-code
// reader looks for.
const World& world() {
    static const fuzz::ScratchFolder scratch("kelo-fuzz-kmsg");
    static const World made = [] {
        World w;
        const std::filesystem::path root = scratch.path() / "kelo";
        std::filesystem::create_directories(root / "config");
        std::filesystem::copy_file(KELO_SENSE_CODE_RULES, root / Linux::SenseCode::CFG_FILE);
        setInstallRootForTest(root.string());
        const auto rules = JsonFile::load(KELO_SENSE_CODE_RULES);
        if (!rules || !rules->is_object()) std::abort();
        for (const auto& [key, pairs] : rules->items()) {
            w.keys.push_back(key);
            for (const auto& pair : pairs) w.codes.insert(pair[1].get<std::string>());
        }
        for (const std::string& disk : DISKS) SenseCode::setDriveNameDict(disk, "id-" + disk);
        w.kmsg = scratch.path() / "kmsg";
        return w;
    }();
    return made;
}

// What the follower must pass on: the texts of the whole lines that are
// kernel-facility records at or after the position, long lines left out.
std::string expectedTexts(const std::string& device, int64_t position) {
    std::string texts;
    int64_t reached = position;
    size_t start = 0;
    for (size_t end; (end = device.find('\n', start)) != std::string::npos; start = end + 1) {
        const auto record = parseKernelRecord(std::string_view(device).substr(start, end - start));
        if (!record || static_cast<int64_t>(record->sequence) < reached) continue;
        reached = static_cast<int64_t>(record->sequence) + 1;
        if (record->facility != KernelRecord::KERN_FACILITY) continue;
        texts.append(record->text);
        texts += '\n';
    }
    return texts.size() > LogRotate::SizeThreshold ? LogRotate::filterLargeLog(texts) : texts;
}

bool namesMdFailure(const std::string& text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("disk failure on") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelo::fuzz::quietLogs();
    if (size < 1) return 0;
    const World& w = world();
    const int64_t position = data[0];
    const std::string device(reinterpret_cast<const char*>(data + 1), size - 1);
    std::filesystem::remove(w.kmsg);
    std::ofstream(w.kmsg, std::ios::binary).write(device.data(), static_cast<std::streamsize>(device.size()));

    KernelLogFollower follower;
    follower.setFilePath(w.kmsg.string());
    follower.setCurPostion(position);
    std::string delivered;
    follower.registerCallbackFunc("fuzz", [&](const std::string& chunk, int64_t) { delivered += chunk; });
    // Opened without its loop, then one read step.
    follower.stop();
    follower.follow();
    follower.getLogContent();
    expect(delivered == (position == 0 ? std::string() : expectedTexts(device, position)),
           "the follower passes on the kernel's records only");

    // An MD failure is followed by pauses between the arrays' refreshes:
    // such texts go to the sense-code rules alone.
    if (!namesMdFailure(delivered)) {
        Linux::SenseCode reader;
        reader.parseLogContent(delivered);
    } else {
        for (const std::string& disk : DISKS) {
            for (const std::string& key : w.keys) Linux::SenseCode::parseErrorCondition(delivered, disk, key);
        }
    }
    for (const std::string& disk : DISKS) {
        for (const std::string& code : SenseCode::getSenseCodeSetByDriveName(disk, true))
            expect(w.codes.count(code) == 1, "a sense code is one of the table's");
    }

    const std::string copied = Linux::Memory::kmsgLines(device);
    size_t records = 0;
    for (const std::string& line : text::lines(device))
        if (!line.empty() && line.front() != ' ') ++records;
    expect(static_cast<size_t>(std::count(copied.begin(), copied.end(), '\n')) == records,
           "the memory copy is one line a record");
    return 0;
}
