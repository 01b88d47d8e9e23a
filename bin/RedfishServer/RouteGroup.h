// A route group: a named set of routes with its own authentication object
// and the template root, which start-up sets before the group registers.
//
//   class GPUURIs : public RouteGroup {
//   public:
//       GPUURIs() : RouteGroup("GPU") {}
//       void registerRoutes(RouteTable& routes) override {
//           routes.addPlugin("Systems/1/GPUs", {"GET"}, AuthKind::S, auth,
//                            [this](const RfRequest& r) { return rfComputerSystemGPUCollection(r); });
//       }
//   };
//
// Handlers reach their templates through root->node("systems.system1.gpuColl").
#pragma once

#include "bin/RedfishServer/auth/RedfishAuth.h"
#include "bin/RedfishServer/RfResource.h"
#include "bin/RedfishServer/RfWebApp.h"

#include <string>

namespace kelo {

class RouteGroup {
public:
    explicit RouteGroup(std::string name) : name_(std::move(name)) {}
    virtual ~RouteGroup() = default;
    RouteGroup(const RouteGroup&) = delete;
    RouteGroup& operator=(const RouteGroup&) = delete;

    const std::string& name() const { return name_; }

    // Adds every route of the group; root is set by then.
    virtual void registerRoutes(RouteTable& routes) = 0;

    // The service root; set at start, read only afterwards.
    const RfServiceRoot* root = nullptr;

protected:
    RfHTTPBasicOrTokenAuth auth;

private:
    std::string name_;
};

}  // namespace kelo
