// Steps of the standard route-handler sequence that the route groups share
// beyond the builders of RedfishGlobals: the path ids checked in order, the
// node's template, one channel read with the path ids as items, and the
// answer of a template filled by the handler itself.
#pragma once

#include "bin/RedfishServer/RfHttp.h"
#include "bin/RedfishServer/RfResource.h"
#include "lib/common/foundation/values/Value.h"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::route {

std::string sms(const RfRequest& request);
std::string smsID(const RfRequest& request);

struct PathIds {
    std::vector<std::string> ids;
    std::optional<RfResponse> error;  // the parameter reply for the first illegal id
};
// Each named path variable through checkPara, in order.
PathIds checkIds(const RfRequest& request, const std::vector<std::string_view>& names);

// A private copy of a node's template; nullopt when the node has no data.
std::optional<Value> templateOf(const RfServiceRoot* root, std::string_view node);
bool hasData(const RfServiceRoot* root, std::string_view node);

// One channel GET of the model with the ids as item 1 to 4 (logged at debug level).
Value channelGet(std::string_view model, bool needList, const std::vector<std::string>& ids, const Value& token);
Value itemAt(const std::vector<std::string>& ids, size_t index);

// The start every read route shares: the path ids checked, the node's
// template (before runs on it ahead of the read) and one channel GET of the
// model. error holds the answer that ends the route instead: the id check's,
// 404 without a template, 401 for a refused token.
struct RouteRead {
    std::vector<std::string> ids;
    Value templ;
    Value reply;
    std::optional<RfResponse> error;
};
using BeforeRead = std::function<void(Value& templ, const std::vector<std::string>& ids)>;
RouteRead readRoute(const RfServiceRoot* root, const RfRequest& request, std::string_view node, std::string_view model,
                    bool needList, const std::vector<std::string_view>& idNames, const BeforeRead& before = {});

// Replaces a placeholder in the template's own "@odata.id".
void replaceOwnLink(Value& templ, std::string_view placeholder, std::string_view id);

// 200 with the filled template, the plug-in pair in place.
RfResponse answerFilled(const RfRequest& request, const Value& templ);

}  // namespace kelo::route
