/*
 * Serves the host's network resources below EthernetInterfaces: ports, teams and bridges with
 * their VLANs, statistics, optical modules and OAM data. The public handlers are thin: they choose
 * a template node, a collector model and the path ids, and the helper struct Nic runs the list,
 * item or configuration request. A read first drops links to disabled resources from the template,
 * then asks the collector, puts ids and links in place and merges the values last. Changes use no
 * template and answer with a task. The single port has a longer path of its own, as it combines
 * several prunings with a check of the OAM node.
 */
#include "bin/RedfishServer/NicURIs.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/RedfishURIs.h"
#include "bin/RedfishServer/route/RouteSteps.h"
#include "lib/common/foundation/values/Format.h"

#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

namespace kelo {

namespace {

using RG = RedfishGlobals;
using namespace route;

constexpr std::string_view ETH = "Systems/1/EthernetInterfaces";
// prune passes this name for every switch, so those of teams, bridges and VLANs are looked up
// under the same timer as those of the ports.
constexpr std::string_view NIC_TIMER = "Nic";

// Dotted names of nodes in the template tree, one level for each dot. They serve as lookup keys,
// so their uneven spelling has to stay: a single VLAN is VLANEntitys below a port or team but
// VLANsEntitys below a bridge, and the names of the statistics nodes differ in the same way.
constexpr std::string_view COLL_NODE = "systems.system1.ethernetColl";
constexpr std::string_view PORT_NODE = "systems.system1.ethernetColl.ethX";
constexpr std::string_view PORT_VLANS_NODE = "systems.system1.ethernetColl.ethX.VLANs";
constexpr std::string_view PORT_VLAN_NODE = "systems.system1.ethernetColl.ethX.VLANs.VLANEntitys";
constexpr std::string_view PORT_VLAN_STATS_NODE =
    "systems.system1.ethernetColl.ethX.VLANs.VLANEntitys.VLANsEntitysStatistics";
constexpr std::string_view PORT_STATS_NODE = "systems.system1.ethernetColl.ethX.statistics";
constexpr std::string_view SFF_NODE = "systems.system1.ethernetColl.ethX.sff";
constexpr std::string_view DIAG_NODE = "systems.system1.ethernetColl.ethX.sff.diagnostic";
constexpr std::string_view OAM_NODE = "systems.system1.ethernetColl.ethX.oam";
constexpr std::string_view OAM_STATS_NODE = "systems.system1.ethernetColl.ethX.oam.statistics";
constexpr std::string_view TEAM_COLL_NODE = "systems.system1.ethernetColl.Team";
constexpr std::string_view TEAM_NODE = "systems.system1.ethernetColl.Team.Teams";
constexpr std::string_view TEAM_VLANS_NODE = "systems.system1.ethernetColl.Team.Teams.VLAN";
constexpr std::string_view TEAM_VLAN_NODE = "systems.system1.ethernetColl.Team.Teams.VLAN.VLANEntitys";
constexpr std::string_view TEAM_VLAN_STATS_NODE =
    "systems.system1.ethernetColl.Team.Teams.VLAN.VLANEntitys.VLANEntitysStatistics";
constexpr std::string_view TEAM_STATS_NODE = "systems.system1.ethernetColl.Team.Teams.statistics";
constexpr std::string_view BRIDGE_COLL_NODE = "systems.system1.ethernetColl.Bridge";
constexpr std::string_view BRIDGE_NODE = "systems.system1.ethernetColl.Bridge.Bridges";
constexpr std::string_view BRIDGE_VLANS_NODE = "systems.system1.ethernetColl.Bridge.Bridges.VLANs";
constexpr std::string_view BRIDGE_VLAN_NODE = "systems.system1.ethernetColl.Bridge.Bridges.VLANs.VLANsEntitys";
constexpr std::string_view BRIDGE_VLAN_STATS_NODE =
    "systems.system1.ethernetColl.Bridge.Bridges.VLANs.VLANsEntitys.VLANsEntitysStatistics";
constexpr std::string_view BRIDGE_STATS_NODE = "systems.system1.ethernetColl.Bridge.Bridges.statistics";

// An empty tail gives the collection itself without a closing slash; the tail Team gives
// Systems/1/EthernetInterfaces/Team.
std::string path(std::string_view tail) {
    std::string text(ETH);
    if (!tail.empty()) {
        text += '/';  // apart: a literal + a temporary draws a false -Wrestrict at -O3
        text += tail;
    }
    return text;
}

// The id a resource shows: one level (a port, team or bridge) or two (a VLAN
// below its parent).
void setOwnId(Value& templ, const std::vector<std::string>& ids) {
    // The number of ids picks the form: team0 and 100 take the two-level one, eth0 alone the
    // simple one, and an empty list leaves the template untouched. The parent has to come first.
    if (ids.size() >= 2) {
        RG::replaceTwoLevelId(templ, ids[0], ids[1]);
    } else if (!ids.empty()) {
        RG::replaceId(templ, ids[0]);
    }
}

// The Statistics link of a VLAN: parent and VLAN id in place.
void setVlanStatisticsLink(Value& templ, const std::vector<std::string>& ids) {
    // Both calls work on the same link and each replaces one placeholder, so eth0 and 100 end up
    // as parent and VLAN in one address. at() throws when an id is missing, so this belongs only
    // on routes that name a parent and a VLAN.
    RG::replaceLinkId(templ, "Statistics", "oDataPrefixID", ids.at(0));
    RG::replaceLinkId(templ, "Statistics", "oDataID", ids.at(1));
}

}  // namespace

// --- Building blocks ---------------------------------------------------------------

namespace {

// A template step ahead of the read, from a step that needs no ids.
BeforeRead pruneStep(const std::function<void(Value&)>& prune) {
    // An empty function gives an empty BeforeRead and is not wrapped, because calling the wrapper
    // would throw. The lambda copies prune and so does not depend on the caller's parameter, but
    // whatever prune itself holds by reference must still exist when the read runs.
    if (!prune) return {};
    return [prune](Value& templ, const std::vector<std::string>&) { prune(templ); };
}

// Built on the spot for one request around the group's root, which it points to and does not own.
// The static functions get by without a root, so configuration requests can call them directly.
struct Nic {
    const RfServiceRoot* root;

    std::optional<Value> templateOf(std::string_view node) const { return route::templateOf(root, node); }

    // A member list: the collection, Team, Bridge and the VLAN collections.
    RfResponse memberList(const RfRequest& request, std::string_view node, std::string_view model,
                          std::initializer_list<std::string_view> idNames,
                          const std::function<void(Value&)>& prune = {}) const {
        // The true asks for a member list; the item readers below pass false at this place.
        RouteRead read = readRoute(root, request, node, model, true, idNames, pruneStep(prune));
        if (read.error) return *read.error;
        // The last path id is the parent of the listed members, such as the teamId for a team's
        // VLANs. The collections of ports, teams and bridges have no id in their path, so their
        // prefix is empty and their own link needs no change.
        const std::string prefix = read.ids.empty() ? std::string() : read.ids.back();
        if (!prefix.empty() && RG::replyStatus(read.reply) == 200) {
            replaceOwnLink(read.templ, "oDataPrefixID", prefix);
        }
        return RG::updateJsonOfMemCountAndOdataId(std::move(read.templ), read.reply, RedfishURIs::QUERY_FAILED_TEXT,
                                                  sms(request), smsID(request), prefix);
    }

    // A plain item: the template filled by updateJsonOfList. links runs on a
    // 200 reply after the id is set.
    RfResponse plainItem(const RfRequest& request, std::string_view node, std::string_view model,
                         std::initializer_list<std::string_view> idNames,
                         const std::function<void(Value&, const std::vector<std::string>&)>& links = {},
                         const std::function<void(Value&)>& prune = {}) const {
        RouteRead read = readRoute(root, request, node, model, false, idNames, pruneStep(prune));
        if (read.error) return *read.error;
        // A link step replaces the default id step and does not add to it, so a caller that passes
        // links has to set the resource's id there as well. With any other status the ids are not
        // written, and updateJsonOfList gets the template together with the failed reply.
        if (RG::replyStatus(read.reply) == 200) {
            if (links) {
                links(read.templ, read.ids);
            } else {
                setOwnId(read.templ, read.ids);
            }
        }
        return RG::updateJsonOfList(std::move(read.templ), read.reply, RedfishURIs::QUERY_FAILED_TEXT, sms(request),
                                    smsID(request));
    }

    // A team or VLAN item: filled on a 200 reply, any other reply passed on.
    RfResponse ownAnswerItem(const RfRequest& request, std::string_view node, std::string_view model,
                             std::initializer_list<std::string_view> idNames, std::string_view errorText,
                             const std::function<void(Value&, const std::vector<std::string>&)>& links,
                             const std::function<void(Value&)>& prune = {}) const {
        // Differs from plainItem in two ways: the caller chooses the error text, and the id is set
        // before the link step in any case, so links has only the further links to handle.
        RouteRead read = readRoute(root, request, node, model, false, idNames, pruneStep(prune));
        if (read.error) return *read.error;
        return answerItem(request, std::move(read.templ), read.reply, read.ids, errorText, links);
    }

    static RfResponse answerItem(const RfRequest& request, Value templ, const Value& reply,
                                 const std::vector<std::string>& ids, std::string_view errorText,
                                 const std::function<void(Value&, const std::vector<std::string>&)>& links) {
        if (!RG::isReplyObject(reply)) return RG::retDictIsExceptionProc(errorText);
        if (RG::replyStatus(reply) != 200) return RG::retDictIsErrorProc(reply, errorText);
        // Ids and links are put in place before the collector's values are merged, so the
        // placeholder steps work on the template alone and do not touch reported values. links is
        // called without a test for emptiness, so callers have to supply one.
        setOwnId(templ, ids);
        links(templ, ids);
        RG::replaceKVList(templ, reply["message"]);
        return answerFilled(request, templ);
    }

    // A configuration request: the body as it came, the task's id as answer.
    static RfResponse configure(const RfRequest& request, std::string_view model, std::string_view method,
                                std::initializer_list<std::string_view> idNames, bool postAction) {
        // The ids are checked first, so a bad one is answered without a call to the collector.
        PathIds path = checkIds(request, idNames);
        if (path.error) return *path.error;
        // Creating and configuring are both a POST on the same model, and this marker behind the
        // path ids tells them apart. A POST that creates a team has no ids at all, while
        // configuring one sends the teamId followed by the marker.
        if (postAction) path.ids.emplace_back(NicURIs::POST_ACTION);
        // A DELETE carries no data; an empty body is no body.
        const Value body = method == "DELETE" || request.body.empty() ? Value() : Value(request.body);
        // The ids are handed over by position, so callers have to name the parent before the VLAN.
        // The longest list here has three entries, parent, VLAN and marker, which leaves the
        // fourth slot without one.
        const Value reply = redfishChannel()->libRESTfulInterface(
            std::string(model), std::string(method), body, false, itemAt(path.ids, 0), itemAt(path.ids, 1),
            itemAt(path.ids, 2), itemAt(path.ids, 3), request.token());
        RG::logChannelReply(model, reply);
        if (isTokenRefusal(reply)) return RG::make401Resp();
        return RG::makeResponseOfTask(reply, std::string(RedfishURIs::NETWORK_CONFIG_FAILED_TEXT));
    }

    // Drops a link of the template when the Nic timer lacks or disables the action.
    static bool prune(const RfRequest& request, Value& templ, std::string_view action, std::string_view link) {
        // The result tells the caller whether the link is gone, so that it does not go on to write
        // an id into it.
        return RG::popDisabledResource(sms(request), smsID(request), std::string(NIC_TIMER), std::string(action),
                                       templ, std::string(link));
    }
};

}  // namespace

// --- Registration --------------------------------------------------------------------

void NicURIs::registerRoutes(RouteTable& routes) {
    // The stored lambda outlives this function, so it copies the member pointer and takes nothing
    // else from add by reference. It also holds this, so the group has to outlive the route table.
    auto add = [&](std::string_view tail, std::vector<std::string> methods,
                   RfResponse (NicURIs::*handler)(const RfRequest&) const) {
        routes.addPlugin(path(tail), methods, AuthKind::S, auth,
                         [this, handler](const RfRequest& r) { return (this->*handler)(r); });
    };
    add("", {"GET"}, &NicURIs::rfSystem1EthernetCollection);
    // Where a read shares its path with POST or DELETE, one handler serves both. It tests for the
    // changing method and treats anything else as a read, so a new method in such a list needs a
    // branch in the handler.
    add("Team", {"GET", "POST"}, &NicURIs::rfSystem1TeamCollection);
    add("Team/<teamId>", {"GET", "DELETE"}, &NicURIs::rfSystem1TeamIdCollection);
    add("Team/<teamId>/Actions/NetworkBonding.Configure", {"POST"}, &NicURIs::rfSystem1TeamIdCollOperation);
    add("Team/<teamId>/VLANs", {"GET", "POST"}, &NicURIs::rfSystem1EthernetTeamVLANs);
    add("Team/<teamId>/Statistics", {"GET"}, &NicURIs::rfSystem1EthernetTeamStatistics);
    add("Team/<teamId>/VLANs/<vlanId>", {"GET", "DELETE"}, &NicURIs::rfSystem1EthernetTeamVLANsVlanId);
    add("Team/<teamId>/VLANs/<vlanId>/Actions/VLanNetworkInterface.Configure", {"POST"},
        &NicURIs::rfSystem1EthTeamVLANsVlanIdOperation);
    add("Team/<teamId>/VLANs/<vlanId>/Statistics", {"GET"}, &NicURIs::rfSystem1EthTeamVLANsVlanIdStatistics);
    add("Bridge", {"GET"}, &NicURIs::rfSystem1BridgeCollection);
    add("Bridge/<bridgeId>", {"GET"}, &NicURIs::rfSystem1BridgeIdCollection);
    add("Bridge/<bridgeId>/VLANs", {"GET"}, &NicURIs::rfSystem1EthernetBridgeVLANs);
    add("Bridge/<bridgeId>/Statistics", {"GET"}, &NicURIs::rfSystem1EthernetBridgeStatistics);
    add("Bridge/<bridgeId>/VLANs/<vlanId>", {"GET"}, &NicURIs::rfSystem1EthBridgeVLANsVlanId);
    add("Bridge/<bridgeId>/VLANs/<vlanId>/Statistics", {"GET"}, &NicURIs::rfSystem1EthBridgeVLANsVlanIdStatistics);
    // The words Team and Bridge would fit <ethId> as well; their fixed paths are added ahead of
    // the port paths.
    add("<ethId>", {"GET"}, &NicURIs::rfSystem1EthernetEthX);
    add("<ethId>/Actions/EthernetInterface.Configure", {"POST"}, &NicURIs::rfSystem1EthernetEthXOperation);
    add("<ethId>/Statistics", {"GET"}, &NicURIs::rfSystem1EthernetStatistics);
    add("<ethId>/VLANs", {"GET", "POST"}, &NicURIs::rfSystem1EthernetEthXVLANs);
    add("<ethId>/VLANs/<vlanId>", {"GET", "DELETE"}, &NicURIs::rfSystem1EthernetEthXVLANInfo);
    add("<ethId>/VLANs/<vlanId>/Actions/VLanNetworkInterface.Configure", {"POST"},
        &NicURIs::rfSystem1EthEthXVLANInfoOperation);
    add("<ethId>/VLANs/<vlanId>/Statistics", {"GET"}, &NicURIs::rfSystem1EthVLANsVlanIdStatistics);
    add("<ethId>/Sff", {"GET"}, &NicURIs::rfSystem1EthernetSffInfo);
    add("<ethId>/Sff/Diagnostic", {"GET"}, &NicURIs::rfSystem1EthernetSffDiagInfo);
    add("<ethId>/OAM", {"GET"}, &NicURIs::rfSystem1EthernetOAMInfo);
    add("<ethId>/OAM/Statistics", {"GET"}, &NicURIs::rfSystem1EthernetOAMStat);
}

// --- Collections ----------------------------------------------------------------------

RfResponse NicURIs::rfSystem1EthernetCollection(const RfRequest& request) const {
    return Nic{root}.memberList(request, COLL_NODE, "Nic", {}, [&](Value& templ) {
        // The first name is the switch, the second the link it governs in the template. The two
        // need not match: for a port, NicVlan_Dynamic governs the link VLANs.
        Nic::prune(request, templ, "Team_Dynamic", "Team");
        Nic::prune(request, templ, "Bridge_Dynamic", "Bridge");
    });
}

RfResponse NicURIs::rfSystem1TeamCollection(const RfRequest& request) const {
    // A new team has no id yet, so the list is empty and the marker is left out; the request body
    // is what describes the team.
    if (request.method == "POST") return Nic::configure(request, "Team", "POST", {}, false);
    return Nic{root}.memberList(request, TEAM_COLL_NODE, "Team", {});
}

RfResponse NicURIs::rfSystem1BridgeCollection(const RfRequest& request) const {
    return Nic{root}.memberList(request, BRIDGE_COLL_NODE, "Bridge", {});
}

RfResponse NicURIs::rfSystem1EthernetTeamVLANs(const RfRequest& request) const {
    // Just the parent goes along as an id. The VLAN to be created does not exist yet, so it is not
    // part of the path.
    if (request.method == "POST") return Nic::configure(request, "TeamVlan", "POST", {"teamId"}, false);
    return Nic{root}.memberList(request, TEAM_VLANS_NODE, "TeamVlan", {"teamId"});
}

RfResponse NicURIs::rfSystem1EthernetBridgeVLANs(const RfRequest& request) const {
    return Nic{root}.memberList(request, BRIDGE_VLANS_NODE, "BridgeVlan", {"bridgeId"});
}

RfResponse NicURIs::rfSystem1EthernetEthXVLANs(const RfRequest& request) const {
    if (request.method == "POST") return Nic::configure(request, "NicVlan", "POST", {"ethId"}, false);
    return Nic{root}.memberList(request, PORT_VLANS_NODE, "NicVlan", {"ethId"});
}

// --- Items -------------------------------------------------------------------------------

RfResponse NicURIs::rfSystem1EthernetEthX(const RfRequest& request) const {
    // Goes through the steps of ownAnswerItem by hand, because a port prunes three links, names
    // itself in the error text and lets removeNode see the reply. The id is checked before the
    // template is looked up, so a bad id is reported ahead of a missing node.
    PathIds path = checkIds(request, {"ethId"});
    if (path.error) return *path.error;
    const std::string& ethId = path.ids[0];
    std::optional<Value> templ = Nic{root}.templateOf(PORT_NODE);
    if (!templ) return RG::make404ErrorResp();
    // Only this result is kept, as removeNode is told below whether the VLANs link is already
    // gone. For OAM the template itself is asked again later, and Sff needs no further step here.
    const bool vlansPruned = Nic::prune(request, *templ, "NicVlan_Dynamic", "VLANs");
    Nic::prune(request, *templ, "OAM_Dynamic", "OAM");
    Nic::prune(request, *templ, "Sff_Dynamic", "Sff");
    const Value reply = channelGet("Nic", false, path.ids, request.token());
    if (isTokenRefusal(reply)) return RG::make401Resp();
    // The constant is a pattern that takes the port's id. It is completed once, for both of the
    // failure branches that follow.
    const std::string errorText = kelo::format(std::string(PORT_QUERY_ERROR), ethId);
    if (!RG::isReplyObject(reply)) return RG::retDictIsExceptionProc(errorText);
    if (RG::replyStatus(reply) != 200) return RG::retDictIsErrorProc(reply, errorText);

    RG::replaceId(*templ, ethId);
    // The pruning above may have removed the link already, in which case there is nothing left to
    // fill or erase.
    if (templ->contains("OAM")) {
        // A port links its OAM state only where the installation serves it.
        if (hasData(root, OAM_NODE)) {
            RG::replaceLinkId(*templ, "OAM", "entityID", ethId);
        } else {
            templ->erase("OAM");
        }
    }
    // Comes before the merge, so it works on the template's own links and not on values taken from
    // the reply.
    RedfishURIs::removeNode(*templ, vlansPruned, ethId, reply);
    RG::replaceKVList(*templ, reply["message"]);
    return answerFilled(request, *templ);
}

RfResponse NicURIs::rfSystem1TeamIdCollection(const RfRequest& request) const {
    if (request.method == "DELETE") return Nic::configure(request, "Team", "DELETE", {"teamId"}, false);
    // Carries the result of the prune step, which runs ahead of the read, to the link step, which
    // runs after it, although the arguments stand in the opposite order. Both lambdas hold it by
    // reference, which works because they are called before ownAnswerItem returns.
    bool vlansPruned = false;
    return Nic{root}.ownAnswerItem(
        request, TEAM_NODE, "Team", {"teamId"}, TEAM_QUERY_ERROR,
        [&](Value& templ, const std::vector<std::string>& ids) {
            if (!vlansPruned) RG::replaceLinkId(templ, "VLANs", "entityID", ids[0]);
            RG::replaceLinkId(templ, "Statistics", "entityID", ids[0]);
        },
        [&](Value& templ) { vlansPruned = Nic::prune(request, templ, "TeamVlan_Dynamic", "VLANs"); });
}

RfResponse NicURIs::rfSystem1BridgeIdCollection(const RfRequest& request) const {
    bool vlansPruned = false;
    return Nic{root}.plainItem(
        request, BRIDGE_NODE, "Bridge", {"bridgeId"},
        [&](Value& templ, const std::vector<std::string>& ids) {
            // plainItem leaves the id to the link step, so it is set here; in the team handler
            // answerItem has done that already. The flag is handed from prune to link step in the
            // same way as there.
            RG::replaceId(templ, ids[0]);
            if (!vlansPruned) RG::replaceLinkId(templ, "VLANs", "entityID", ids[0]);
            RG::replaceLinkId(templ, "Statistics", "entityID", ids[0]);
        },
        [&](Value& templ) { vlansPruned = Nic::prune(request, templ, "BridgeVlan_Dynamic", "VLANs"); });
}

RfResponse NicURIs::rfSystem1EthernetTeamVLANsVlanId(const RfRequest& request) const {
    // Both ids are needed, the team first: the collector gets them by position, and a VLAN is
    // addressed through its parent.
    if (request.method == "DELETE") return Nic::configure(request, "TeamVlan", "DELETE", {"teamId", "vlanId"}, false);
    return Nic{root}.ownAnswerItem(request, TEAM_VLAN_NODE, "TeamVlan", {"teamId", "vlanId"}, VLAN_QUERY_ERROR,
                                   setVlanStatisticsLink);
}

RfResponse NicURIs::rfSystem1EthernetEthXVLANInfo(const RfRequest& request) const {
    if (request.method == "DELETE") return Nic::configure(request, "NicVlan", "DELETE", {"ethId", "vlanId"}, false);
    return Nic{root}.ownAnswerItem(request, PORT_VLAN_NODE, "NicVlan", {"ethId", "vlanId"}, VLAN_QUERY_ERROR,
                                   setVlanStatisticsLink);
}

RfResponse NicURIs::rfSystem1EthBridgeVLANsVlanId(const RfRequest& request) const {
    return Nic{root}.plainItem(request, BRIDGE_VLAN_NODE, "BridgeVlan", {"bridgeId", "vlanId"},
                               [](Value& templ, const std::vector<std::string>& ids) {
                                   // With a link step given, plainItem skips its own id step, so
                                   // both parts are called here. The VLANs of ports and teams pass
                                   // setVlanStatisticsLink alone, since answerItem sets their id.
                                   setOwnId(templ, ids);
                                   setVlanStatisticsLink(templ, ids);
                               });
}

// --- Statistics, optical module and OAM --------------------------------------------------

RfResponse NicURIs::rfSystem1EthernetStatistics(const RfRequest& request) const {
    // Without a link step plainItem sets the id itself. The team, bridge and VLAN statistics below
    // work alike and ask for the same model; what differs is the template node and the ids.
    return Nic{root}.plainItem(request, PORT_STATS_NODE, "Statistics", {"ethId"});
}

RfResponse NicURIs::rfSystem1EthernetTeamStatistics(const RfRequest& request) const {
    return Nic{root}.plainItem(request, TEAM_STATS_NODE, "Statistics", {"teamId"});
}

RfResponse NicURIs::rfSystem1EthernetBridgeStatistics(const RfRequest& request) const {
    return Nic{root}.plainItem(request, BRIDGE_STATS_NODE, "Statistics", {"bridgeId"});
}

RfResponse NicURIs::rfSystem1EthVLANsVlanIdStatistics(const RfRequest& request) const {
    // Two ids make setOwnId take the two-level form, so eth0 and 100 both appear in the resource's
    // own id.
    return Nic{root}.plainItem(request, PORT_VLAN_STATS_NODE, "Statistics", {"ethId", "vlanId"});
}

RfResponse NicURIs::rfSystem1EthTeamVLANsVlanIdStatistics(const RfRequest& request) const {
    return Nic{root}.plainItem(request, TEAM_VLAN_STATS_NODE, "Statistics", {"teamId", "vlanId"});
}

RfResponse NicURIs::rfSystem1EthBridgeVLANsVlanIdStatistics(const RfRequest& request) const {
    return Nic{root}.plainItem(request, BRIDGE_VLAN_STATS_NODE, "Statistics", {"bridgeId", "vlanId"});
}

RfResponse NicURIs::rfSystem1EthernetSffInfo(const RfRequest& request) const {
    return Nic{root}.plainItem(request, SFF_NODE, "Sff", {"ethId"},
                               [](Value& templ, const std::vector<std::string>& ids) {
                                   // The diagnostic data belongs to the same port, so its link
                                   // takes the same id as the resource itself.
                                   RG::replaceId(templ, ids[0]);
                                   RG::replaceLinkId(templ, "Diagnostic", "entityID", ids[0]);
                               });
}

RfResponse NicURIs::rfSystem1EthernetSffDiagInfo(const RfRequest& request) const {
    return Nic{root}.plainItem(request, DIAG_NODE, "Diag", {"ethId"});
}

RfResponse NicURIs::rfSystem1EthernetOAMInfo(const RfRequest& request) const {
    return Nic{root}.plainItem(request, OAM_NODE, "OAM", {"ethId"},
                               [](Value& templ, const std::vector<std::string>& ids) {
                                   RG::replaceId(templ, ids[0]);
                                   // The OAM templates mark the port with ethX where other links
                                   // here use entityID. The resource's own link holds that mark
                                   // too, so it is replaced separately from the Statistics link.
                                   replaceOwnLink(templ, "ethX", ids[0]);
                                   RG::replaceLinkId(templ, "Statistics", "ethX", ids[0]);
                               });
}

RfResponse NicURIs::rfSystem1EthernetOAMStat(const RfRequest& request) const {
    // Checked here although plainItem is given the id name again: this way a bad id is reported
    // before the 404 for a missing node.
    PathIds path = checkIds(request, {"ethId"});
    if (path.error) return *path.error;
    // The counters hang below the port's OAM resource: no OAM, no counters.
    if (!hasData(root, OAM_NODE) || !hasData(root, OAM_STATS_NODE)) return RG::make404ErrorResp();
    return Nic{root}.plainItem(request, OAM_STATS_NODE, "OAMStat", {"ethId"},
                               [](Value& templ, const std::vector<std::string>& ids) {
                                   replaceOwnLink(templ, "ethX", ids[0]);
                                   RG::replaceId(templ, ids[0]);
                               });
}

// --- Configuration actions --------------------------------------------------------------

RfResponse NicURIs::rfSystem1TeamIdCollOperation(const RfRequest& request) const {
    return Nic::configure(request, "Team", "POST", {"teamId"}, true);
}

RfResponse NicURIs::rfSystem1EthTeamVLANsVlanIdOperation(const RfRequest& request) const {
    return Nic::configure(request, "TeamVlan", "POST", {"teamId", "vlanId"}, true);
}

RfResponse NicURIs::rfSystem1EthernetEthXOperation(const RfRequest& request) const {
    // No marker is sent, unlike for teams and VLANs. No route here creates a port, so a POST on
    // this model can only mean configuring the port that the id names.
    return Nic::configure(request, "Nic", "POST", {"ethId"}, false);
}

RfResponse NicURIs::rfSystem1EthEthXVLANInfoOperation(const RfRequest& request) const {
    // For VLAN 100 of eth0 this sends eth0, 100 and the marker, while creating a VLAN on that port
    // sends eth0 alone.
    return Nic::configure(request, "NicVlan", "POST", {"ethId", "vlanId"}, true);
}

}  // namespace kelo
