/*
 * Serves one schema file by its name in the URL. The name must equal an entry of the whitelist
 * before it is handed to the file loader, so text from a client cannot choose any other file. The
 * route needs no channel request.
 */
#include "bin/RedfishServer/SchemaURIs.h"

#include "bin/RedfishServer/RedfishGlobals.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/ErrorCode.h"
#include "lib/common/foundation/log/Log.h"

#include <algorithm>

namespace kelo {

void SchemaURIs::registerRoutes(RouteTable& routes) {
    routes.addPlugin("SchemaStore/<schemaId>", {"GET"}, AuthKind::T, auth,
                     [this](const RfRequest& request) { return rfHandleSchemaInfo(request); });
}

RfResponse SchemaURIs::rfHandleSchemaInfo(const RfRequest& request) const {
    const std::string schemaId = request.pathVar("schemaId");
    const auto& whitelist = RfConstCommon::SCHEMA_WHITELIST;
    if (std::find(whitelist.begin(), whitelist.end(), schemaId) == whitelist.end()) {
        return RedfishGlobals::make404ErrorResp();
    }
    std::optional<Value> schema = RedfishGlobals::loadSchemaFile(schemaId);
    // An empty document counts as a failed load. The name was already accepted, so this is an
    // error reply with a log entry and not a 404.
    if (!schema || schema->empty()) {
        log::httpLogger().error("Failed to load schema file %r", schemaId);
        return RedfishGlobals::makeSimpleErrorResponse(RfErrorCode::LOAD_FILE_FAILED_ERROR,
                                                       std::string(RfErrorCode::LOAD_FILE_FAILED_ERRINFO));
    }
    return RedfishGlobals::makeResponse(*schema, 200);
}

}  // namespace kelo
