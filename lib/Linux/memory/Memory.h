// Model Memory on Linux: the installed memory modules from the SMBIOS
// tables (dmidecode), and the isolation of a memory page through the
// kernel's soft-offline file, with the kernel log copied while isolation
// requests run so that a refused write can be explained.
//
// Member ids are the modules' "Locator:" texts. In a test program the real
// soft-offline file is refused; tests point both files elsewhere.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/memory/Memory.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::Linux {

class Memory : public BaseLibClass, public kelo::Memory {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.memory.Memory.Memory";
    static constexpr std::string_view SOFT_OFFLINE_PATH = "/sys/devices/system/memory/soft_offline_page";
    // Each reader of /dev/kmsg has its own position, so the copier reads
    // beside the system's log daemon without taking records from it.
    static constexpr std::string_view KMSG_PATH = "/dev/kmsg";
    static constexpr std::string_view ROTATE_FILE = "log/tmp_kmsg_log";
    static constexpr std::string_view CFG_PATH = "lib/Linux/config/MemoryIsolate.ini";
    static constexpr size_t readSize = 1048576;
    static constexpr std::chrono::seconds WRITER_WAIT{5};
    static constexpr std::chrono::milliseconds RESULT_WAIT{500};
    static constexpr std::chrono::milliseconds COPY_STEP{100};
    static constexpr int RESULT_TRIES = 2;

    Memory();

    // The registry's operations: [200, ""] or [404, …] for reads; the
    // isolation result pair for postRequest.
    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);
    Value postRequest(const CallArgs& args) { return memoryPostRequest(args); }

    ResultPair checkOSSupport() override;
    ResultPair softOffLine(uint64_t address) override;
    // The outcome for the address in the kernel-log copy, read from the
    // offset on (where the copy stood when the request began).
    ResultPair checkResult(uint64_t address, size_t fromOffset = 0);

    // What a writer thread tells its request (shared: a writer blocked in the
    // kernel may outlive the request).
    struct WriterStatus;
    static std::shared_ptr<WriterStatus> startSoftOfflineThread(uint64_t address);
    // Starts the kernel-log copier unless one runs.
    static void startRotateThread();
    // The copier's body, on the opened kernel log.
    static void roateFileNoneblock(int kmsgFd);
    // Appends to the copy.
    static void rotateLog(const std::string& text);

    void getMemItems();
    void getOneMemInfo(const std::string& memItem);
    // The integer of the text's first number, or none.
    static std::optional<int64_t> filterDigitFromStr(std::string_view text);
    // Kernel-log records ("prio,seq,ts,flags;text" and continuation lines)
    // as their message texts, one line each.
    static std::string kmsgLines(std::string_view records);

    static Value memItemList();
    static size_t pageSize();

    static void registerClass();

    // Test seams: the soft-offline file and the kernel log, and a reset that
    // waits for the copier and forgets the member list and the outcome map.
    static void setSoftOfflinePathForTest(std::string path);
    static void setKmsgPathForTest(std::string path);
    static void resetForTest();

protected:
    Collector& memoryBag() override { return *this; }

private:
    static std::optional<std::string> dmidecodeMemory();
    static std::optional<Value> softOfflineKeyStrDict();
};

// Adds model Memory to the collector factory table.
void registerMemoryCollectors();

}  // namespace kelo::Linux
