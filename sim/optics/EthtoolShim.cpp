// The ethtool stand-in for pluggable modules, preloaded (LD_PRELOAD) into a
// program whose ports have no real optics. It answers SIOCETHTOOL requests
// for the interfaces its folder lists and passes every other ioctl to the
// kernel. The folder is named by KELO_OPTICS_SHIM:
//   <interface>.bin   the module image: ETHTOOL_GMODULEINFO reports its size,
//                     ETHTOOL_GMODULEEEPROM reads from it
//   <interface>.link  link settings: the supported link-mode bit numbers,
//                     blank-separated; a first word "legacy" makes
//                     ETHTOOL_GLINKSETTINGS fail as on an old kernel, so
//                     that ETHTOOL_GSET answers with bits 0-31
//   requests.log      one line per request answered:
//                     "<interface> GMODULEINFO", "<interface> GMODULEEEPROM
//                     <offset> <length>", "<interface> GLINKSETTINGS",
//                     "<interface> GSET"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// Looked up again on each request. An empty value counts as unset, and the null then makes
// answerEthtool leave the request to the kernel.
const char* shimFolder() {
    const char* folder = std::getenv("KELO_OPTICS_SHIM");
    return folder != nullptr && folder[0] != '\0' ? folder : nullptr;
}

// An empty file still gives true with empty content; false means the open or a read failed.
bool readFile(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    content.clear();
    char block[4096];
    ssize_t n;
    // An interrupted read is retried. The loop therefore ends with n at 0 for end of file or
    // negative for a real error, which the return value tells apart.
    while ((n = ::read(fd, block, sizeof block)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) content.append(block, static_cast<size_t>(n));
    }
    ::close(fd);
    return n == 0;
}

void logRequest(const char* folder, const std::string& line) {
    const std::string path = std::string(folder) + "/requests.log";
    // O_APPEND puts each write at the current end of the file, so processes sharing the folder
    // don't overwrite each other's lines.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    // A failed write is ignored, so logging never changes the answer to a request.
    if (::write(fd, text.data(), text.size()) < 0) {
    }
    ::close(fd);
}

int fail(int error) {
    errno = error;
    return -1;
}

// -2: not ours, the kernel answers.
int answerModule(const char* folder, const std::string& name, void* data) {
    std::string image;
    // No image for this interface means it is not simulated here, so the request goes on to the
    // kernel.
    if (!readFile(std::string(folder) + "/" + name + ".bin", image)) return -2;
    uint32_t command = 0;
    std::memcpy(&command, data, sizeof command);
    if (command == ETHTOOL_GMODULEINFO) {
        logRequest(folder, name + " GMODULEINFO");
        auto* info = static_cast<ethtool_modinfo*>(data);
        const uint8_t identifier = image.empty() ? 0 : static_cast<uint8_t>(image[0]);
        // The image's first byte picks the type: 0x03 gives SFF-8472, 0x11 gives SFF-8636, as does
        // an empty image.
        info->type = identifier == 0x03 || identifier == 0x0B ? ETH_MODULE_SFF_8472 : ETH_MODULE_SFF_8636;
        info->eeprom_len = static_cast<uint32_t>(image.size());
        return 0;
    }
    auto* eeprom = static_cast<ethtool_eeprom*>(data);
    // Logged before the range check, so refused reads appear in the log too.
    logRequest(folder, name + " GMODULEEEPROM " + std::to_string(eeprom->offset) + " " + std::to_string(eeprom->len));
    // The sum is taken in 64 bits because offset 0xFFFFFFFF plus length 2 would wrap to 1 in 32
    // bits and pass. With a 512-byte image, 256 + 256 is accepted and 257 + 256 gets EINVAL.
    if (static_cast<uint64_t>(eeprom->offset) + eeprom->len > image.size()) return fail(EINVAL);
    std::memcpy(eeprom->data, image.data() + eeprom->offset, eeprom->len);
    return 0;
}

int answerLink(const char* folder, const std::string& name, void* data) {
    std::string text;
    if (!readFile(std::string(folder) + "/" + name + ".link", text)) return -2;
    bool legacy = false;
    std::vector<int> bits;
    size_t at = 0;
    // Splits the text at blanks, tabs and newlines: "legacy 0 5" sets legacy and leaves bits 0 and
    // 5. The word is recognised at any position.
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(" \t\n", at);
        if (start == std::string::npos) break;
        const size_t end = text.find_first_of(" \t\n", start);
        const std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (word == "legacy") {
            legacy = true;
        } else {
            bits.push_back(std::atoi(word.c_str()));
        }
        at = end == std::string::npos ? text.size() : end;
    }
    uint32_t command = 0;
    std::memcpy(&command, data, sizeof command);
    if (command == ETHTOOL_GLINKSETTINGS) {
        logRequest(folder, name + " GLINKSETTINGS");
        if (legacy) return fail(EOPNOTSUPP);
        auto* settings = static_cast<ethtool_link_settings*>(data);
        constexpr int kWords = 3;
        // The size handshake of ETHTOOL_GLINKSETTINGS: a caller that sends another count, usually
        // 0, gets -3 back with success and must ask again with 3 words per mask.
        if (settings->link_mode_masks_nwords != kWords) {
            settings->link_mode_masks_nwords = -kWords;
            return 0;
        }
        uint32_t* supported = reinterpret_cast<uint32_t*>(settings + 1);
        // Three masks of three words each follow the header: supported, advertising and link
        // partner. All 36 bytes are cleared, and only the first mask is filled.
        std::memset(supported, 0, sizeof(uint32_t) * 3 * kWords);
        for (const int bit : bits) {
            // Bit 37 lands in word 1 as bit 5; numbers outside 0-95 are dropped.
            if (bit >= 0 && bit < 32 * kWords) supported[bit / 32] |= 1u << (bit % 32);
        }
        return 0;
    }
    logRequest(folder, name + " GSET");
    auto* legacySettings = static_cast<ethtool_cmd*>(data);
    legacySettings->supported = 0;
    for (const int bit : bits) {
        if (bit >= 0 && bit < 32) legacySettings->supported |= 1u << bit;
    }
    return 0;
}

int answerEthtool(const struct ifreq* request) {
    const char* folder = shimFolder();
    if (folder == nullptr || request == nullptr || request->ifr_data == nullptr) return -2;
    // A name may fill all IFNAMSIZ bytes without a terminator, so the length is bounded.
    const std::string name(request->ifr_name, strnlen(request->ifr_name, IFNAMSIZ));
    uint32_t command = 0;
    std::memcpy(&command, request->ifr_data, sizeof command);
    switch (command) {
        case ETHTOOL_GMODULEINFO:
        case ETHTOOL_GMODULEEEPROM:
            return answerModule(folder, name, request->ifr_data);
        case ETHTOOL_GLINKSETTINGS:
        case ETHTOOL_GSET:
            return answerLink(folder, name, request->ifr_data);
        default:
            return -2;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request == SIOCETHTOOL) {
        // Reading the folder's files can change errno even when the request succeeds, so the
        // caller's value is kept and put back. Only a failed answer leaves its own errno.
        const int saved = errno;
        const int answered = answerEthtool(static_cast<const struct ifreq*>(argument));
        if (answered != -2) {
            if (answered == 0) errno = saved;
            return answered;
        }
        errno = saved;
    }
    // The system call is made directly, since calling ioctl by name here would enter this function
    // again.
    return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
}
