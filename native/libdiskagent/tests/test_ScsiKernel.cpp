// The SCSI layer against the real kernel, without the interposer: nodes
// that are no SCSI devices refuse SG_IO.
#include "native/libdiskagent/tests/DiskWorld.h"
#include "testsupport/LoopDevice.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using kelo::test::DiskWorld;

// Clearing errno first ensures that the value the caller checks was set during this call and is
// not left over from an earlier one.
int inquiry(int fd) {
    DISK_SCSI_CMND_IO_S block;
    uint8_t data[36];
    uint8_t sense[32];
    errno = 0;
    return kelo::test::inquiryThroughCore(fd, block, data, sense);
}

TEST(ScsiKernel, NonScsiNodesRefuseSgIo) {
    DiskWorld world;
    const std::string backing = world.root() + "/loop.img";
    {
        const int fd = ::open(backing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Gives the loop device 1 MiB of backing without writing any data.
        ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
        ::close(fd);
    }
    kelo::test::LoopDevice loop(backing);
    ASSERT_FALSE(loop.path().empty()) << "losetup could not attach a loop device";
    // The same refusal reaches the caller as -8023 for each node, but errno keeps the kernel's own
    // reason: the loop block device answers EINVAL, the plain file and the character device
    // ENOTTY.
    const std::pair<std::string, int> nodes[] = {{loop.path(), EINVAL}, {backing, ENOTTY}, {"/dev/null", ENOTTY}};
    for (const auto& [path, error] : nodes) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(inquiry(fd), -8023) << path;
        // Must come before the close, which may change errno.
        EXPECT_EQ(errno, error) << path;
        ::close(fd);
    }
}

// One and the same missing name gives three different codes, so callers cannot test for a common
// one.
TEST(ScsiKernel, UnresolvablePathsGiveTheCodeOfEachFunction) {
    const char* missing = "sdq-kelo-missing";
    DISK_PD_DIRECT_INFO_S record;
    EXPECT_EQ(disk_get_direct_pd_info(missing, &record), -8006);
    uint8_t state = 0;
    EXPECT_EQ(disk_get_direct_pd_state(missing, &state), -8022);
    int32_t status = 0;
    EXPECT_EQ(disk_get_direct_pd_self_test(missing, &status), -8001);
}

}  // namespace
