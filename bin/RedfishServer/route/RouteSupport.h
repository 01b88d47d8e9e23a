// Whole answers that several route groups share, built on the start steps of
// RouteSteps.h: a template answered as it stands, an item whose links take
// the path id, the "ok or the collector's status" answer of plain actions,
// and the forms of outside text that reach a log line.
#pragma once

#include "bin/RedfishServer/RfHttp.h"
#include "bin/RedfishServer/RfResource.h"
#include "lib/common/foundation/values/Value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

class RouteSupport {
public:
    // The node's template (one line) with the plug-in placeholder replaced by
    // the path's name and id; the 404 reply when the node has no data.
    static RfResponse templateAnswer(const RfServiceRoot& root, std::string_view node, const RfRequest& request);

    // A link of an item to one of its sub-resources: the member name and the
    // placeholder in its "@odata.id" that takes the item's id.
    struct ItemLink {
        std::string member;
        std::string placeholder;
    };
    struct ItemSpec {
        std::string node;
        std::string model;
        std::string idName;
        std::vector<ItemLink> links;
        // Timer and action whose switch-off removes a link (whatever the
        // reply), before the ids go in.
        std::string disabledModule;
        std::string disabledAction;
        std::string disabledLink;
    };
    // One item: the id checked, the template filled from the model's reply,
    // "Id", "@odata.id" and the links given the id on a 200 reply.
    static RfResponse readItem(const RfServiceRoot& root, const RfRequest& request, const ItemSpec& spec);

    // A plain action's answer: 200 {"status": 200, "message": "ok"} for a 200
    // reply object, the status reply for another reply object, the 500 reply
    // for anything else. The token refusal is the caller's to answer first.
    static RfResponse okOrStatusReply(const Value& reply);

    // The status reply of a reply object: its message as the body when that
    // is an object, else {"status", "message"}; its status as the answer's.
    static RfResponse statusReply(const Value& reply);

    // The raw body as request data for the channel.
    static Value requestData(const RfRequest& request) { return Value(request.body); }

    // Python's truth of a reply: null, false, 0, "" and empty lists or
    // objects are false.
    static bool isTrue(const Value& reply);

    // Outside text for a log line: every control character becomes a blank,
    // so a value from a path cannot forge or split log records.
    static std::string blankControls(std::string_view text);
};

}  // namespace kelo
