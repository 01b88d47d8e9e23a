/*
 * Checks a CPU quota given as text and hands it to systemd as a runtime property of the agent's
 * service.
 */
#include "lib/common/foundation/process/CpuQuota.h"

#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/values/ConstCommon.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace kelo {

bool CpuQuota::isValid(std::string_view quota) {
    if (quota.empty() || !CommonUtil::allDigits(quota)) return false;
    uint64_t percent = 0;
    const auto [end, error] = std::from_chars(quota.data(), quota.data() + quota.size(), percent);
    // On overflow from_chars leaves percent at 0, so the error itself has to count as above the
    // minimum.
    return error == std::errc::result_out_of_range || percent > ConstCommon::CPU_QUOTA_MIN_LIMIT;
}

ResultPair CpuQuota::apply(std::string_view quota, std::optional<double> timeout) {
    std::string property = "CPUQuota=" + std::string(quota);
    // "50" becomes "CPUQuota=50%"; an empty quota gets no sign, since a bare "%" is not a value.
    if (!quota.empty()) property += "%";
    CommandOptions options;
    options.timeout = timeout;
    return CommandManage::execCommand(
        {"systemctl", "set-property", "--runtime", std::string(ConstCommon::KELO_SERVICE), property}, std::nullopt,
        false, {}, options);
}

}  // namespace kelo
