/*
 * Answers the read-only storage routes by filling a private copy of a resource template with the
 * reply from the request channel. A typical handler checks the path ids, reads template and reply,
 * puts the ids into the links when the reply status is 200, and leaves the merge of the values to
 * one of the updateJsonOf functions. These also get replies with another status, together with an
 * error text. The shared shapes of this sequence are in the Storage helper, and handlers that
 * differ call readRoute themselves. Links to resources that are switched off are taken out of the
 * template before it is sent.
 */
#include "bin/RedfishServer/StorageURIs.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/RedfishURIs.h"
#include "bin/RedfishServer/route/RouteSteps.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/log/Log.h"

#include <functional>
#include <vector>

namespace kelo {

namespace {

using RG = RedfishGlobals;
using namespace route;

constexpr std::string_view STORAGE = "Systems/1/Storage";

// Member paths in the resource tree. They must match the node table letter by letter:
// RfServiceRoot::node throws std::logic_error for an unknown path, so a misspelled constant shows
// up at run time and not when compiling.
constexpr std::string_view COLL_NODE = "systems.system1.storageColl";
constexpr std::string_view STORAGE_NODE = "systems.system1.storageColl.storage";
constexpr std::string_view CTRL_COLL_NODE = "systems.system1.storageColl.storage.storageControllersColl";
constexpr std::string_view CTRL_NODE = "systems.system1.storageColl.storage.storageControllersColl.storageControllers";
constexpr std::string_view BATTERY_NODE =
    "systems.system1.storageColl.storage.storageControllersColl.storageControllers.battery";
constexpr std::string_view ERROR_CODES_NODE =
    "systems.system1.storageColl.storage.storageControllersColl.storageControllers.errorCodes";
constexpr std::string_view ERROR_LIST_NODE =
    "systems.system1.storageColl.storage.storageControllersColl.storageControllers.errorCodes.errListInfo";
constexpr std::string_view DRIVES_COLL_NODE = "systems.system1.storageColl.storage.drivesColl";
constexpr std::string_view DRIVE_NODE = "systems.system1.storageColl.storage.drivesColl.drives";
constexpr std::string_view REBUILD_NODE = "systems.system1.storageColl.storage.drivesColl.drives.rebuildState";
constexpr std::string_view VOLUMES_COLL_NODE = "systems.system1.storageColl.storage.volumesColl";
constexpr std::string_view VOLUME_NODE = "systems.system1.storageColl.storage.volumesColl.volumes";
constexpr std::string_view FC_COLL_NODE = "systems.system1.storageColl.storage.FCColl";
constexpr std::string_view FC_NODE = "systems.system1.storageColl.storage.FCColl.FCs";
constexpr std::string_view FC_SFF_NODE = "systems.system1.storageColl.storage.FCColl.FCs.sff";
constexpr std::string_view FC_DIAG_NODE = "systems.system1.storageColl.storage.FCColl.FCs.sff.diagnostic";
constexpr std::string_view FCOE_COLL_NODE = "systems.system1.storageColl.storage.FCoEColl";
constexpr std::string_view FCOE_NODE = "systems.system1.storageColl.storage.FCoEColl.FCoEs";
constexpr std::string_view ISCSI_COLL_NODE = "systems.system1.storageColl.storage.iSCSIColl";
constexpr std::string_view ISCSI_NODE = "systems.system1.storageColl.storage.iSCSIColl.iSCSIs";
// These nodes and the model name say NVME, while the routes that use them are registered under
// PCIE_SSD.
constexpr std::string_view NVME_COLL_NODE = "systems.system1.storageColl.storage.NVMEColl";
constexpr std::string_view NVME_NODE = "systems.system1.storageColl.storage.NVMEColl.NVMEs";

// An empty tail gives the storage collection itself without a trailing slash; "1/Drives" gives
// "Systems/1/Storage/1/Drives".
std::string path(std::string_view tail) {
    std::string text(STORAGE);
    if (!tail.empty()) {
        text += '/';  // apart: a literal + a temporary draws a false -Wrestrict at -O3
        text += tail;
    }
    return text;
}

// A template step with the path ids and the reply's message (null before the request).
using LinkStep = std::function<void(Value&, const std::vector<std::string>&, const Value&)>;

// Holds nothing but the service root, so handlers create one on the spot for each request and no
// state passes from one request to the next.
struct Storage {
    const RfServiceRoot* root;

    // A template-only route: the token was verified before the handler.
    RfResponse templateOnly(const RfRequest& request, std::string_view node,
                            const std::function<void(Value&)>& prune = {}) const {
        // templateOf gives nothing for a resource that is switched off, which is answered with
        // 404. Otherwise the copy belongs to this request, and pruning it leaves the shared tree
        // unchanged.
        std::optional<Value> templ = templateOf(root, node);
        if (!templ) return RG::make404ErrorResp();
        // The step is optional, and calling an empty std::function would throw.
        if (prune) prune(*templ);
        return answerFilled(request, *templ);
    }

    RfResponse memberList(const RfRequest& request, std::string_view node, std::string_view model) const {
        std::optional<Value> templ = templateOf(root, node);
        // The template is tested before the channel is used, so a collection that is switched off
        // costs no request.
        if (!templ) return RG::make404ErrorResp();
        const Value reply = channelGet(model, true, {}, request.token());
        // The refusal has to be sorted out before the merge, which would otherwise get it as an
        // ordinary reply with the default query error as its text.
        if (isTokenRefusal(reply)) return RG::make401Resp();
        return RG::updateJsonOfMemCountAndOdataId(std::move(*templ), reply, RG::DEFAULT_QUERY_ERROR, sms(request),
                                                  smsID(request));
    }

    // One resource filled by updateJsonOfList; before runs on the template
    // ahead of the request, onReply on a 200 reply (replaceId when unset).
    RfResponse item(const RfRequest& request, std::string_view node, std::string_view model,
                    std::initializer_list<std::string_view> idNames, const LinkStep& onReply = {},
                    const LinkStep& before = {}, std::string_view errorText = RG::DEFAULT_QUERY_ERROR) const {
        // readRoute takes a step with two parameters, LinkStep has three, so the lambda adds a
        // null message. It refers to before by reference, which holds because it is used only
        // within this call.
        BeforeRead beforeRead;
        if (before) beforeRead = [&before](Value& templ, const std::vector<std::string>& ids) { before(templ, ids, Value()); };
        RouteRead read = readRoute(root, request, node, model, false, idNames, beforeRead);
        // Once error is set, the answer is complete and the template and reply are not used.
        if (read.error) return *read.error;
        // Ids are filled in only for a resource that the reply confirms. A given onReply replaces
        // the default replaceId and does not add to it, so such a step must set the Id itself if
        // the template has one.
        if (RG::replyStatus(read.reply) == 200) {
            if (onReply) {
                onReply(read.templ, read.ids, read.reply["message"]);
            } else {
                // The ids come in the order of idNames, so the last one names the resource itself.
                // idNames must not be empty when onReply is unset.
                RG::replaceId(read.templ, read.ids.back());
            }
        }
        return RG::updateJsonOfList(std::move(read.templ), read.reply, errorText, sms(request), smsID(request));
    }

    // Callers treat a true result as "the link is gone" and then leave out the step that would put
    // an id into it.
    static bool prune(const RfRequest& request, Value& templ, std::string_view timer, std::string_view action,
                      std::string_view link) {
        return RG::popDisabledResource(sms(request), smsID(request), std::string(timer), std::string(action), templ,
                                       std::string(link));
    }
};

// Battery and rebuild state show their parent's id in their link, no Id of their own.
void ownLinkOnly(Value& templ, const std::vector<std::string>& ids, const Value&) { replaceOwnLink(templ, "oDataID", ids.back()); }

// The SMART block that fits the drive's protocol becomes SmartDetails; a
// protocol with neither block shows no SMART data at all.
void showSmartByProtocol(Value& templ, const Value& message) {
    // Without a protocol in the message no block can be chosen, and the template stays as it is.
    if (!message.is_object() || !message.contains("Protocol")) return;
    const auto smart = templ.find("SMARTInfo");
    if (smart == templ.end()) return;
    const Value& protocol = message["Protocol"];
    // The comparison is exact: "SATA" picks SATA_SmartInfo, "SAS" picks SAS_SmartInfo, and any
    // other value, also one that is not a string, picks nothing.
    const char* shown = protocol == "SATA" ? "SATA_SmartInfo" : protocol == "SAS" ? "SAS_SmartInfo" : nullptr;
    if (!shown) {
        *smart = Value::object();
        return;
    }
    if (!templ.contains("SmartDetails") && smart->is_object() && smart->contains(shown)) {
        // Copied to a local first, so that nothing reads through smart once the new key has
        // changed templ. A SmartDetails already in the template is kept.
        Value details = (*smart)[shown];
        templ["SmartDetails"] = std::move(details);
    }
    templ.erase("SMARTInfo");
}

// Links / Drives: one link per member drive over all spans, in span order,
// from the template's first link as pattern.
void linkVolumeDrives(Value& templ, const Value& message) {
    // Indexing adds a null Links to a template that has none, so the caller tests for the key
    // first.
    Value& links = templ["Links"];
    if (!links.is_object()) return;
    const auto drives = links.find("Drives");
    // The first link is the pattern for all others; without a usable one the list is left alone.
    if (drives == links.end() || !drives->is_array() || drives->empty() || !(*drives)[0].is_object()) return;
    std::vector<std::string> ids;
    // A missing SpanList, or one of the wrong type, counts as no spans. Two spans with the
    // PhyDiskList values [0, 1] and [2, 3] give the ids 0, 1, 2, 3 and so four links.
    const Value spans = message.is_object() ? message.value("SpanList", Value()) : Value();
    if (spans.is_array()) {
        for (const Value& span : spans) {
            const Value members = span.is_object() ? span.value("PhyDiskList", Value()) : Value();
            if (!members.is_array()) continue;
            // Ids may arrive as numbers or strings and are needed as text for the link. Repeated
            // ids are not merged, so a drive named in two spans gets two links.
            for (const Value& id : members) ids.push_back(id.is_string() ? id.get<std::string>() : toDisplayText(id));
        }
    }
    // With no member drives the pattern has to go too, or the answer would show a link that still
    // contains entityID.
    if (ids.empty()) {
        *drives = Value::array();
        return;
    }
    const Value pattern = (*drives)[0].value("@odata.id", Value());
    if (!pattern.is_string()) return;
    // The pattern is copied before the first link is overwritten, because the later links still
    // need its placeholder.
    const std::string text = pattern.get<std::string>();
    (*drives)[0]["@odata.id"] = RG::replaceAll(text, "entityID", ids[0]);
    for (size_t i = 1; i < ids.size(); ++i) {
        Value link = Value::object();
        link["@odata.id"] = RG::replaceAll(text, "entityID", ids[i]);
        drives->push_back(std::move(link));
    }
}

// A Fibre Channel path id that checkPara refuses is also named in the log.
std::optional<RfResponse> refusedFcId(const RfRequest& request) {
    // Nullopt means the id is accepted. For a refused id the log entry is written first, and
    // checkPara is then called just for the error answer it builds.
    const std::string id = request.pathVar("FCId");
    if (RG::isLegalOfInputParam(id)) return std::nullopt;
    log::httpLogger().error(std::string(StorageURIs::FC_ID_ERROR), id);
    return RG::checkPara("FCId", id).error;
}

}  // namespace

// --- Registration --------------------------------------------------------------------

void StorageURIs::registerRoutes(RouteTable& routes) {
    // The stored lambda keeps this and the member pointer, so the group object must live as long
    // as the route table. The tail is turned into a path at once and is not kept.
    auto add = [&](std::string_view tail, AuthKind kind, RfResponse (StorageURIs::*handler)(const RfRequest&) const) {
        routes.addPlugin(path(tail), {"GET"}, kind, auth,
                         [this, handler](const RfRequest& r) { return (this->*handler)(r); });
    };
    // The two routes of kind T answer from their template without a channel request. Those of kind
    // S pass the request's token on with their channel request, where it can still be refused.
    add("", AuthKind::T, &StorageURIs::rfSystem1StorageColl);
    add("1", AuthKind::T, &StorageURIs::rfSystem1Storage);
    add("1/StorageControllers", AuthKind::S, &StorageURIs::rfSystem1StorageControllersColl);
    add("1/StorageControllers/<SCId>", AuthKind::S, &StorageURIs::rfSystem1StorageControllers);
    add("1/StorageControllers/<SCId>/Battery", AuthKind::S, &StorageURIs::rfSystem1Battery);
    // The URL says BitError, but the node and the model behind it are called ErrorCodes.
    add("1/StorageControllers/<SCId>/BitError", AuthKind::S, &StorageURIs::rfSystem1ErrorCodes);
    add("1/StorageControllers/<SCId>/BitError/<ErrType>", AuthKind::S, &StorageURIs::rfSystem1ErrorCodesListInfo);
    add("1/Drives", AuthKind::S, &StorageURIs::rfSystem1DrivesColl);
    add("1/Drives/<driveId>", AuthKind::S, &StorageURIs::rfSystem1Drives);
    add("1/Drives/<driveId>/RebuildState", AuthKind::S, &StorageURIs::rfSystem1DrivesDiskRebuildState);
    add("1/Volumes", AuthKind::S, &StorageURIs::rfSystem1VolumesColl);
    add("1/Volumes/<volumesId>", AuthKind::S, &StorageURIs::rfSystem1Volumes);
    add("1/FC", AuthKind::S, &StorageURIs::rfSystem1FCColl);
    add("1/FC/<FCId>", AuthKind::S, &StorageURIs::rfSystem1FCs);
    add("1/FC/<FCId>/Sff", AuthKind::S, &StorageURIs::rfSystem1FCsSffInfo);
    add("1/FC/<FCId>/Sff/Diagnostic", AuthKind::S, &StorageURIs::rfSystem1FCsSffDiagInfo);
    add("1/FCoE", AuthKind::S, &StorageURIs::rfSystem1FCoEColl);
    add("1/FCoE/<FCoEId>", AuthKind::S, &StorageURIs::rfSystem1FCoE);
    add("1/iSCSI", AuthKind::S, &StorageURIs::rfSystem1iSCSIColl);
    add("1/iSCSI/<iSCSIId>", AuthKind::S, &StorageURIs::rfSystem1iSCSIs);
    add("1/PCIE_SSD", AuthKind::S, &StorageURIs::rfSystem1NVMEColl);
    add("1/PCIE_SSD/<NVMEId>", AuthKind::S, &StorageURIs::rfSystem1NVMEs);
}

// True only for an id that contains an underscore and does not begin with the soft RAID prefix;
// "0" already fails the first test. An id shorter than the prefix is no problem, since substr then
// returns the whole id.
bool StorageURIs::hasPhyErrorCounters(std::string_view controllerId) {
    if (controllerId.find('_') == std::string_view::npos) return false;
    return controllerId.substr(0, SOFT_RAID_PREFIX.size()) != SOFT_RAID_PREFIX;
}

// --- Template-only routes --------------------------------------------------------------

RfResponse StorageURIs::rfSystem1StorageColl(const RfRequest& request) const {
    return Storage{root}.templateOnly(request, COLL_NODE);
}

RfResponse StorageURIs::rfSystem1Storage(const RfRequest& request) const {
    return Storage{root}.templateOnly(request, STORAGE_NODE, [&](Value& templ) {
        // Each row holds the timer, the action and the link name that prune takes, in that order.
        // The timer is not always named after the link: Volumes depends on Drives, and PCIE_SSD on
        // HBAAndCNA.
        static constexpr std::string_view table[][3] = {
            {"StorageControllers", "StorageControllers_Dynamic", "StorageControllers"},
            {"Drives", "Volumes_Dynamic", "Volumes"},
            {"Drives", "Drives_Dynamic", "Drives"},
            {"HBAAndCNA", "FC_Dynamic", "FC"},
            {"HBAAndCNA", "FCoE_Dynamic", "FCoE"},
            {"HBAAndCNA", "iSCSI_Dynamic", "iSCSI"},
            {"HBAAndCNA", "NVME_Dynamic", "PCIE_SSD"},
        };
        // The rows are independent, so one resource that is switched off takes only its own link
        // away. The result is not needed, as no ids are filled into these links afterwards.
        for (const auto& [timer, action, link] : table) Storage::prune(request, templ, timer, action, link);
    });
}

// --- Controllers ---------------------------------------------------------------------------

RfResponse StorageURIs::rfSystem1StorageControllersColl(const RfRequest& request) const {
    return Storage{root}.memberList(request, CTRL_COLL_NODE, "StorageControllers");
}

RfResponse StorageURIs::rfSystem1StorageControllers(const RfRequest& request) const {
    // The id is checked here, ahead of the check on the way through item, because the error text
    // passed to item is formatted with it. The formatted text is a temporary that lives until the
    // return statement is done, which is long enough for the view that item takes.
    PathIds path = checkIds(request, {"SCId"});
    if (path.error) return *path.error;
    // Links the two steps below: the one ahead of the request sets it, the one on a 200 reply
    // reads it. Both hold it by reference and run inside the call to item.
    bool batteryPruned = false;
    // Tells whether the BitError resource is switched on, so that the controller does not link to
    // a resource that would answer 404.
    const bool phyErrorsServed = hasData(root, ERROR_CODES_NODE);
    return Storage{root}.item(
        request, CTRL_NODE, "StorageControllers", {"SCId"},
        [&](Value& templ, const std::vector<std::string>& ids, const Value& message) {
            const std::string& controllerId = ids[0];
            RG::replaceId(templ, controllerId);
            // When pruning has already dealt with Battery, there is no link left to fill.
            if (!batteryPruned) {
                const auto battery = templ.find("Battery");
                if (battery != templ.end() && battery->is_array() && !battery->empty() &&
                    (*battery)[0].is_object()) {
                    // A missing field reads as null and so counts as no battery. In that case only
                    // the link is removed, and the Battery entry itself stays in the array.
                    const bool present = message.is_object() && message.value("IsBatteryExist", Value()) == true;
                    if (present) {
                        replaceOwnLink((*battery)[0], "entityID", controllerId);
                    } else {
                        (*battery)[0].erase("@odata.id");
                    }
                }
            }
            Value* tovane = nullptr;
            // The keys are tested one after the other because indexing a missing key would add it
            // to the answer. tovane stays null when the template has no such block.
            if (templ.contains("Oem") && templ["Oem"].is_object() && templ["Oem"].contains("Tovane")) {
                tovane = &templ["Oem"]["Tovane"];
            }
            if (tovane && tovane->is_object() && tovane->contains("BitError")) {
                // Both conditions must hold, the kind of controller and the resource being
                // switched on; otherwise the link is removed instead of being shown with its
                // placeholder.
                if (hasPhyErrorCounters(controllerId) && phyErrorsServed) {
                    RG::replaceLinkId(*tovane, "BitError", "entityID", controllerId);
                } else {
                    tovane->erase("BitError");
                }
            }
        },
        [&](Value& templ, const std::vector<std::string>&, const Value&) {
            // Runs before the request, so the outcome is known by the time the reply step decides
            // about the battery link.
            batteryPruned = Storage::prune(request, templ, "StorageControllers", "Battery_Dynamic", "Battery");
        },
        kelo::format(std::string(CONTROLLER_QUERY_ERROR), path.ids[0]));
}

RfResponse StorageURIs::rfSystem1Battery(const RfRequest& request) const {
    // Passing ownLinkOnly turns off the default replaceId of item; the controller's id goes into
    // the link alone.
    return Storage{root}.item(request, BATTERY_NODE, "Battery", {"SCId"}, ownLinkOnly);
}

RfResponse StorageURIs::rfSystem1ErrorCodes(const RfRequest& request) const {
    RouteRead read = readRoute(root, request, ERROR_CODES_NODE, "ErrorCodes", true, {"SCId"});
    if (read.error) return *read.error;
    if (RG::replyStatus(read.reply) == 200) {
        // The controller id goes into the collection's own link and into the first member's link,
        // both of which use the placeholder oDataID. This has to happen before the merge below
        // receives the template.
        replaceOwnLink(read.templ, "oDataID", read.ids[0]);
        const auto members = read.templ.find("Members");
        if (members != read.templ.end() && members->is_array() && !members->empty()) {
            replaceOwnLink((*members)[0], "oDataID", read.ids[0]);
        }
    }
    return RG::updateJsonOfMemCountAndOdataId(std::move(read.templ), read.reply, RG::DEFAULT_QUERY_ERROR, sms(request),
                                              smsID(request));
}

RfResponse StorageURIs::rfSystem1ErrorCodesListInfo(const RfRequest& request) const {
    RouteRead read = readRoute(root, request, ERROR_LIST_NODE, "ErrorCodes", true, {"SCId", "ErrType"});
    if (read.error) return *read.error;
    if (RG::replyStatus(read.reply) == 200) {
        // The ids follow the order of the names given to readRoute: 0 is the controller, 1 the
        // error type.
        const std::string& source = read.ids[1];
        // The placeholders differ from those of the collection above: here entityID takes the
        // controller and oDataID the error type. Exchanging the two lines' ids would give a link
        // to another resource.
        replaceOwnLink(read.templ, "entityID", read.ids[0]);
        replaceOwnLink(read.templ, "oDataID", source);
        read.templ["Name"] = source;
        read.templ["Id"] = source;
    }
    return RG::updateJsonOfItemListAndOdataId(std::move(read.templ), read.reply, RG::DEFAULT_QUERY_ERROR, sms(request),
                                              smsID(request));
}

// --- Drives --------------------------------------------------------------------------------

RfResponse StorageURIs::rfSystem1DrivesColl(const RfRequest& request) const {
    return Storage{root}.memberList(request, DRIVES_COLL_NODE, "Drives");
}

RfResponse StorageURIs::rfSystem1Drives(const RfRequest& request) const {
    // The rebuild link is filled ahead of the request, the Id and the SMART data only on a 200
    // reply. The order matters for RebuildStatus: the reply step may erase it as a whole when
    // localisPMC is true, and nothing may fill it after that.
    return Storage{root}.item(
        request, DRIVE_NODE, "Drives", {"driveId"},
        [](Value& templ, const std::vector<std::string>& ids, const Value& message) {
            RG::replaceId(templ, ids[0]);
            showSmartByProtocol(templ, message);
            if (message.is_object() && message.value("localisPMC", Value()) == true) templ.erase("RebuildStatus");
        },
        [](Value& templ, const std::vector<std::string>& ids, const Value&) {
            RG::replaceLinkId(templ, "RebuildStatus", "oDataID", ids[0]);
        });
}

RfResponse StorageURIs::rfSystem1DrivesDiskRebuildState(const RfRequest& request) const {
    // The path id is the drive's, as the rebuild state has none of its own.
    return Storage{root}.item(request, REBUILD_NODE, "RebuildState", {"driveId"}, ownLinkOnly);
}

// --- Volumes -------------------------------------------------------------------------------

RfResponse StorageURIs::rfSystem1VolumesColl(const RfRequest& request) const {
    return Storage{root}.memberList(request, VOLUMES_COLL_NODE, "Volumes");
}

RfResponse StorageURIs::rfSystem1Volumes(const RfRequest& request) const {
    RouteRead read = readRoute(root, request, VOLUME_NODE, "Volumes", false, {"volumesId"});
    if (read.error) return *read.error;
    // Unlike in item, the Id is set whatever the status of the reply.
    RG::replaceId(read.templ, read.ids[0]);
    // The test for Links keeps linkVolumeDrives from adding an empty one to a template without it.
    if (RG::replyStatus(read.reply) == 200 && read.templ.contains("Links")) linkVolumeDrives(read.templ, read.reply["message"]);
    return RG::updateJsonOfList(std::move(read.templ), read.reply, RG::DEFAULT_QUERY_ERROR, sms(request), smsID(request));
}

// --- Fibre Channel, FCoE, iSCSI, PCIe SSD -------------------------------------------------

RfResponse StorageURIs::rfSystem1FCColl(const RfRequest& request) const {
    return Storage{root}.memberList(request, FC_COLL_NODE, "FC");
}

RfResponse StorageURIs::rfSystem1FCs(const RfRequest& request) const {
    RouteRead read = readRoute(root, request, FC_NODE, "FC", false, {"FCId"});
    if (read.error) return *read.error;
    // Pruning comes after the read here, so a request that ended in an error does not reach it. It
    // does not depend on the status of the reply.
    const bool sffPruned = Storage::prune(request, read.templ, "HBAAndCNA", "FCSff_Dynamic", "Sff");
    if (RG::replyStatus(read.reply) == 200) {
        RG::replaceId(read.templ, read.ids[0]);
        // A link that was pruned must not be filled.
        if (!sffPruned) RG::replaceLinkId(read.templ, "Sff", "entityID", read.ids[0]);
    }
    return RG::updateJsonOfList(std::move(read.templ), read.reply, RG::DEFAULT_QUERY_ERROR, sms(request), smsID(request));
}

RfResponse StorageURIs::rfSystem1FCsSffInfo(const RfRequest& request) const {
    // This check comes first to get the refused id into the log. An accepted id then goes through
    // the usual path in item.
    if (std::optional<RfResponse> refused = refusedFcId(request)) return *refused;
    return Storage{root}.item(request, FC_SFF_NODE, "FCSff", {"FCId"},
                              [](Value& templ, const std::vector<std::string>& ids, const Value&) {
                                  RG::replaceId(templ, ids[0]);
                                  // The diagnostic resource lies below the same Fibre Channel id,
                                  // so its link takes that id too.
                                  RG::replaceLinkId(templ, "Diagnostic", "entityID", ids[0]);
                              });
}

RfResponse StorageURIs::rfSystem1FCsSffDiagInfo(const RfRequest& request) const {
    if (std::optional<RfResponse> refused = refusedFcId(request)) return *refused;
    // No reply step is given, so item sets the Id to FCId, the only id in the list.
    return Storage{root}.item(request, FC_DIAG_NODE, "FCSffDiag", {"FCId"});
}

RfResponse StorageURIs::rfSystem1FCoEColl(const RfRequest& request) const {
    return Storage{root}.memberList(request, FCOE_COLL_NODE, "FCoE");
}

RfResponse StorageURIs::rfSystem1FCoE(const RfRequest& request) const {
    // The plain case of item: one id, the default replaceId and the default error text. The iSCSI
    // and NVME items below work the same way.
    return Storage{root}.item(request, FCOE_NODE, "FCoE", {"FCoEId"});
}

RfResponse StorageURIs::rfSystem1iSCSIColl(const RfRequest& request) const {
    return Storage{root}.memberList(request, ISCSI_COLL_NODE, "iSCSI");
}

RfResponse StorageURIs::rfSystem1iSCSIs(const RfRequest& request) const {
    return Storage{root}.item(request, ISCSI_NODE, "iSCSI", {"iSCSIId"});
}

RfResponse StorageURIs::rfSystem1NVMEColl(const RfRequest& request) const {
    // The model name sent on the channel is NVME, not the PCIE_SSD of the URL.
    return Storage{root}.memberList(request, NVME_COLL_NODE, "NVME");
}

RfResponse StorageURIs::rfSystem1NVMEs(const RfRequest& request) const {
    return Storage{root}.item(request, NVME_NODE, "NVME", {"NVMEId"});
}

}  // namespace kelo
