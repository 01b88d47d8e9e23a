/*
 * Creates the attribute as null and leaves filling it to getDynamicInfo.
 */
#include "lib/common/agent/DateTime.h"

namespace kelo {

DateTime::DateTime() { setAttribute("DateTime", nullptr); }

Value DateTime::getAllInfo(const CallArgs& items) { return getDynamicInfo(items); }

}  // namespace kelo
