// The pieces of package descriptions the replay's mutations insert.
#include "testsupport/fuzz/ReplayDriver.h"

// The list is a function-local static, so it is built once, on the first call, and the returned
// reference stays valid until the process ends.
const std::vector<std::string>& kelo::fuzz::replayTokens() {
    static const std::vector<std::string> tokens = {
        "<Package>", "</Package>", "<OutterName>", "</OutterName>", "<UpgradeScript>", "</UpgradeScript>",
        "<MaxUpgradeTime>", "</MaxUpgradeTime>", "<SupportModel>", "</SupportModel>", "<FileType>", "</FileType>",
        "Software", "Linux", ";", "../", "/", "a/install.sh", "-1", "99999999999999999999", "&amp;", "<!ENTITY"};
    return tokens;
}
