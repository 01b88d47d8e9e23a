// Power capping of the host: the power collection and resource, served from
// their templates, and the capping action.
#pragma once

#include "bin/RedfishServer/RouteGroup.h"

namespace kelo {

class PowerURIs : public RouteGroup {
public:
    PowerURIs() : RouteGroup("Power") {}
    void registerRoutes(RouteTable& routes) override;

    RfResponse rfSystem1PowerColl(const RfRequest& request) const;
    RfResponse rfSystem1Power(const RfRequest& request) const;
    RfResponse rfSystem1PowerConfigure(const RfRequest& request) const;

private:
    // The node's template text as the tree gives it (indented), with the
    // plug-in path put in; it is not parsed again.
    RfResponse templateText(std::string_view node, const RfRequest& request) const;
};

}  // namespace kelo
