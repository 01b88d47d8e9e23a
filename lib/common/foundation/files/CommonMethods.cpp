#include "lib/common/foundation/files/CommonMethods.h"

#include "lib/common/foundation/values/ErrorCode.h"

namespace kelo {

Value CommonMethods::getJsonError(int64_t status, Value message) {
    Value reply = Value::object();
    reply["status"] = status;
    reply["message"] = std::move(message);
    return reply;
}

Value CommonMethods::getJsonErrorByArray(const Value& result, int64_t defaultStatus) {
    if (result.is_null()) return getJsonError(defaultStatus, "");
    if (result.is_object()) return result;
    // A boolean code counts as the integer it stands for (False 0, True 1),
    // as results built by older collectors rely on.
    if (result.is_array() && result.size() > 1 && (result[0].is_number_integer() || result[0].is_boolean())) {
        const int64_t code = result[0].is_boolean() ? (result[0].get<bool>() ? 1 : 0) : result[0].get<int64_t>();
        int64_t status = ERROR;
        if (code == 0 || code == OK) status = defaultStatus;
        else if (code == NOT_EXIST) status = NOT_EXIST;
        else if (code == RfErrorCode::RUNTIME_ENV_ERROR) status = RfErrorCode::RUNTIME_ENV_ERROR;
        return getJsonError(status, result[1]);
    }
    return getJsonError(defaultStatus, result);
}

}  // namespace kelo
