// The schema store route: the JSON schemas of the configuration resources,
// served to the BMC from the same files the server validates against.
#pragma once

#include "bin/RedfishServer/RouteGroup.h"

namespace kelo {

class SchemaURIs : public RouteGroup {
public:
    SchemaURIs() : RouteGroup("Schema") {}
    void registerRoutes(RouteTable& routes) override;

    RfResponse rfHandleSchemaInfo(const RfRequest& request) const;
};

}  // namespace kelo
