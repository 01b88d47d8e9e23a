// The refusals of a transfer before any connection, and the login dropped
// whatever the end.
#include "lib/common/transfer/FileTransfer.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

// Whichever check refuses the transfer, the object must end in the same state: no credentials, no
// transfer object and origin() false.
TEST(FileTransferTest, RefusedBeforeAnyConnection) {
    struct Case {
        Value remote;
        Value local;
        Value protocol;
        ResultPair result;
    };
    // The first two cases break one argument each, a plain string and a null, which the message
    // prints as None. The third passes two lists of lengths 2 and 1. The last has matching lists,
    // so only the protocol is left to refuse.
    const std::vector<Case> cases{
        {"/r/a", Value::array({"/l/a"}), "SFTP",
         {400, "Parameter remoteFileList:/r/a or localFileList:['/l/a'] is invalid. It must be list."}},
        {Value::array({"/r/a"}), nullptr, "SFTP",
         {400, "Parameter remoteFileList:['/r/a'] or localFileList:None is invalid. It must be list."}},
        {Value::array({"/r/a", "/r/b"}), Value::array({"/l/a"}), "SFTP",
         {400, "Number of remote files[2] is not equal to number of local files[1]."}},
        {Value::array({"/r/a"}), Value::array({"/l/a"}), "FTP", {400, "FTP is not supported."}},
    };
    for (const Case& c : cases) {
        FileTransfer transfer;
        transfer.setObjAttr(Value{{"ip", "192.0.2.9"}, {"port", 22}, {"user", "u"}, {"password", "p"},
                                  {"protocol", c.protocol}},
                            false, false, c.remote, c.local);
        // Without this check, the one after transferFile would also pass for an object that never
        // held a login.
        ASSERT_TRUE(transfer.hasCredentials());
        EXPECT_EQ(transfer.transferFile(7, true).toValue(), c.result.toValue());
        EXPECT_FALSE(transfer.hasCredentials());
        EXPECT_EQ(transfer.getTransferObj(), nullptr);
        EXPECT_FALSE(transfer.origin());
    }
}

}  // namespace
}  // namespace kelo
