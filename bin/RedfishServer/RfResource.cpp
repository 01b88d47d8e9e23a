/*
 * Loads a tree of Redfish resource templates from disk and hands out its nodes by dotted member
 * path. A static table pairs each member path with a template directory; constructing the service
 * root loads its own template, then walks the table recursively and loads one resource per row it
 * reaches. JSON templates are parsed into a value, while the metadata document is kept as raw
 * text. A missing JSON file leaves a node without data and ends its branch there, whereas an
 * unreadable or unparsable one throws out of the whole construction. Lookups afterwards are const
 * walks over the loaded nodes and read no files.
 */
#include "bin/RedfishServer/RfResource.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelo {

namespace fs = std::filesystem;

namespace {

// Joins the parts into one file path. Normalising works on the text alone and never asks the disk,
// so base "/a", relPath "redfish/v1/./Systems" and name "index.json" give
// "/a/redfish/v1/Systems/index.json".
std::string templateFile(const std::string& basePath, const std::string& relPath, std::string_view name) {
    return (fs::path(basePath) / fs::path(relPath).lexically_normal() / name).string();
}

// Nullopt means the file could not be opened or read; callers decide themselves whether that is an
// error. An empty file is not a failure and comes back as an empty string.
std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // Inserting an empty buffer sets the fail bit on the output stream, not on the input, which is
    // why the check below looks at the input stream only.
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// The member path without its last name: "managers.managerKelo.logs" gives "managers.managerKelo".
// A path without a dot, such as "managers", gives the empty view, which is the path buildChildren
// uses for the service root. The result points into the argument's text and must not outlive it.
std::string_view parentOf(std::string_view memberPath) {
    const size_t dot = memberPath.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : memberPath.substr(0, dot);
}

// The name a node is stored under in its parent: "managers.managerKelo.logs" gives "logs", and
// "managers" is returned whole. Like parentOf, it returns a view into the argument.
std::string_view lastOf(std::string_view memberPath) {
    const size_t dot = memberPath.rfind('.');
    return dot == std::string_view::npos ? memberPath : memberPath.substr(dot + 1);
}

}  // namespace

std::string profileDirectory() { return installPath("bin/RedfishServer/MockupData/KeloServerV1"); }

// Three outcomes must stay apart: a missing index.json leaves resData_ empty and is no error, a
// file that exists but cannot be examined or read throws TemplateUnreadableError, and one that
// does not parse throws TemplateLoadError.
RfResource::RfResource(const std::string& basePath, const std::string& relPath)
    : relPath_(fs::path(relPath).lexically_normal().string()) {
    const std::string file = templateFile(basePath, relPath, "index.json");
    log::httpLogger().debug("Loading JSON File:%s", file);
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    // Tested before the error code, because a missing file can set that code as well; with the
    // order reversed, an absent template would throw instead of giving a node without data.
    if (status.type() == fs::file_type::not_found) return;
    if (error) throw TemplateUnreadableError("Cannot read " + file + ": " + error.message());
    std::optional<std::string> text = readWhole(file);
    if (!text) throw TemplateUnreadableError("Cannot read " + file);
    std::optional<Value> parsed = parseJsonText(*text);
    if (!parsed) throw TemplateLoadError("Cannot parse " + file);
    resData_ = std::move(*parsed);
}

// For subclasses that load their own file: it sets the normalised relPath_ but reads nothing, so
// resData_ stays empty until the subclass fills it. The tag only tells this overload from the one
// that loads index.json.
RfResource::RfResource(const std::string&, const std::string& relPath, RawTag)
    : relPath_(fs::path(relPath).lexically_normal().string()) {}

// A node without a template yields the text "null", so the caller gets valid JSON either way.
// Callers that must tell a missing template from a present one can use copyTemplate, which returns
// an empty optional.
std::string RfResource::getResource() const {
    if (!resData_) return "null";
    return toJsonText(*resData_, {.indent = 4});
}

std::optional<Value> RfResource::copyTemplate() const { return resData_; }

// Looks one level down only, by the last name of the member path, and returns null for an unknown
// name. The node stays owned by this resource, so the pointer is good only as long as the tree
// lives.
const RfResource* RfResource::child(std::string_view member) const {
    const auto it = children_.find(member);
    return it == children_.end() ? nullptr : it->second.get();
}

// Unlike the JSON constructor, this one requires its file: a missing index.xml throws
// TemplateLoadError instead of leaving the node without data. An empty file is accepted as empty
// text.
RfResourceRaw::RfResourceRaw(const std::string& basePath, const std::string& relPath)
    : RfResource(basePath, relPath, RawTag{}) {
    const std::string file = templateFile(basePath, relPath, "index.xml");
    log::httpLogger().debug("Loading raw data file:%s", file);
    std::optional<std::string> text = readWhole(file);
    if (!text) {
        // The file is examined only after the read has failed, to choose between the two
        // exceptions. The error_code overload keeps the check itself from throwing a filesystem
        // error in their place.
        std::error_code error;
        if (fs::status(file, error).type() == fs::file_type::not_found) throw TemplateLoadError("No " + file);
        throw TemplateUnreadableError("Cannot read " + file);
    }
    // The text is moved first, so the value below must be built from text_ and not from the
    // emptied local. Filling resData_ lets copyTemplate return the document as a string value.
    text_ = std::move(*text);
    resData_ = Value(text_);
}

// Returns the file's text unchanged; the base version would write the string value as JSON, with
// quotes and escapes around the XML.
std::string RfResourceRaw::getResource() const { return text_; }

// Built on the first call and kept until the program ends, so the reference stays valid. Row order
// does not matter, since buildChildren scans the whole table for every parent, but each parent
// needs a row of its own: a row whose parent path is not listed is never loaded, though node()
// still accepts its name.
const std::vector<RfServiceRoot::NodeSpec>& RfServiceRoot::nodeTable() {
    // Member paths from the service root and their template directories.
    // Where a route differs from its directory the table keeps the directory:
    // ErrorCodes (served as BitError), NVME (PCIE_SSD), Monitors/Timer
    // (Monitors/<timerId>). The GPU and NPU summaries hang below the
    // collections although their folders lie below the item folders.
    static const std::vector<NodeSpec> table = {
        {"odataServiceDoc", "redfish/v1/odata"},
        {"odataMetadata", "redfish/v1/$metadata"},
        {"managers", "redfish/v1/Managers"},
        {"managers.managerKelo", "redfish/v1/Managers/Kelo"},
        {"managers.managerKelo.watchdog", "redfish/v1/Managers/Kelo/WatchDog"},
        {"managers.managerKelo.datetime", "redfish/v1/Managers/Kelo/DateTime"},
        {"managers.managerKelo.oam", "redfish/v1/Managers/Kelo/OAM"},
        {"managers.managerKelo.base", "redfish/v1/Managers/Kelo/Base"},
        {"managers.managerKelo.monitor", "redfish/v1/Managers/Kelo/Monitors"},
        {"managers.managerKelo.monitor.timer", "redfish/v1/Managers/Kelo/Monitors/Timer"},
        {"managers.managerKelo.monitor.overview", "redfish/v1/Managers/Kelo/Monitors/Overview"},
        {"managers.managerKelo.logs", "redfish/v1/Managers/Kelo/Logs"},
        {"managers.managerSyslog", "redfish/v1/Managers/SyslogService"},
        {"eventService", "redfish/v1/EventService"},
        {"eventService.eventColl", "redfish/v1/EventService/Subscriptions"},
        {"eventService.eventColl.subscriptions", "redfish/v1/EventService/Subscriptions/1"},
        {"taskService", "redfish/v1/TaskService"},
        {"taskService.taskCollection", "redfish/v1/TaskService/Tasks"},
        {"taskService.taskCollection.taskId", "redfish/v1/TaskService/Tasks/TaskId"},
        {"updateService", "redfish/v1/UpdateService"},
        {"updateService.progress", "redfish/v1/UpdateService/Progress"},
        {"updateService.FirmwareInventory", "redfish/v1/UpdateService/FirmwareInventory"},
        {"updateService.FirmwareInventory.Firmware", "redfish/v1/UpdateService/FirmwareInventory/Firmware"},
        {"updateService.SoftwareInventory", "redfish/v1/UpdateService/SoftwareInventory"},
        {"updateService.SoftwareInventory.Software", "redfish/v1/UpdateService/SoftwareInventory/Software"},
        {"systems", "redfish/v1/Systems"},
        {"systems.system1", "redfish/v1/Systems/1"},
        {"systems.system1.summary", "redfish/v1/Systems/1/Summary"},
        {"systems.system1.processorColl", "redfish/v1/Systems/1/Processors"},
        {"systems.system1.processorColl.cpuItem", "redfish/v1/Systems/1/Processors/1"},
        {"systems.system1.memoryColl", "redfish/v1/Systems/1/Memory"},
        {"systems.system1.memoryColl.memItem", "redfish/v1/Systems/1/Memory/1"},
        {"systems.system1.gpuColl", "redfish/v1/Systems/1/GPUs"},
        {"systems.system1.gpuColl.gpu", "redfish/v1/Systems/1/GPUs/1"},
        {"systems.system1.gpuColl.gpuSummary", "redfish/v1/Systems/1/GPUs/1/Summary"},
        {"systems.system1.npuColl", "redfish/v1/Systems/1/NPUs"},
        {"systems.system1.npuColl.npu", "redfish/v1/Systems/1/NPUs/1"},
        {"systems.system1.npuColl.npuSummary", "redfish/v1/Systems/1/NPUs/1/Summary"},
        {"systems.system1.powerColl", "redfish/v1/Systems/1/Power"},
        {"systems.system1.powerColl.power1", "redfish/v1/Systems/1/Power/1"},
        {"systems.system1.infinibandColl", "redfish/v1/Systems/1/InfiniBands"},
        {"systems.system1.infinibandColl.ibX", "redfish/v1/Systems/1/InfiniBands/ibX"},
        {"systems.system1.infinibandColl.ibX.sff", "redfish/v1/Systems/1/InfiniBands/ibX/Sff"},
        {"systems.system1.infinibandColl.ibX.sff.diagnostic", "redfish/v1/Systems/1/InfiniBands/ibX/Sff/Diagnostic"},
        {"systems.system1.logservice", "redfish/v1/Systems/1/LogServices"},
        {"systems.system1.logservice.log1", "redfish/v1/Systems/1/LogServices/1"},
        {"systems.system1.ethernetColl", "redfish/v1/Systems/1/EthernetInterfaces"},
        {"systems.system1.ethernetColl.ethX", "redfish/v1/Systems/1/EthernetInterfaces/ethX"},
        {"systems.system1.ethernetColl.ethX.VLANs", "redfish/v1/Systems/1/EthernetInterfaces/ethX/VLANs"},
        {"systems.system1.ethernetColl.ethX.VLANs.VLANEntitys", "redfish/v1/Systems/1/EthernetInterfaces/ethX/VLANs/1"},
        {"systems.system1.ethernetColl.ethX.VLANs.VLANEntitys.VLANsEntitysStatistics",
         "redfish/v1/Systems/1/EthernetInterfaces/ethX/VLANs/1/Statistics"},
        {"systems.system1.ethernetColl.ethX.statistics", "redfish/v1/Systems/1/EthernetInterfaces/ethX/Statistics"},
        {"systems.system1.ethernetColl.ethX.sff", "redfish/v1/Systems/1/EthernetInterfaces/ethX/Sff"},
        {"systems.system1.ethernetColl.ethX.sff.diagnostic",
         "redfish/v1/Systems/1/EthernetInterfaces/ethX/Sff/Diagnostic"},
        {"systems.system1.ethernetColl.ethX.oam", "redfish/v1/Systems/1/EthernetInterfaces/ethX/OAM"},
        {"systems.system1.ethernetColl.ethX.oam.statistics",
         "redfish/v1/Systems/1/EthernetInterfaces/ethX/OAM/Statistics"},
        {"systems.system1.ethernetColl.Team", "redfish/v1/Systems/1/EthernetInterfaces/Team"},
        {"systems.system1.ethernetColl.Team.Teams", "redfish/v1/Systems/1/EthernetInterfaces/Team/1"},
        {"systems.system1.ethernetColl.Team.Teams.VLAN", "redfish/v1/Systems/1/EthernetInterfaces/Team/1/VLANs"},
        {"systems.system1.ethernetColl.Team.Teams.VLAN.VLANEntitys",
         "redfish/v1/Systems/1/EthernetInterfaces/Team/1/VLANs/1"},
        {"systems.system1.ethernetColl.Team.Teams.VLAN.VLANEntitys.VLANEntitysStatistics",
         "redfish/v1/Systems/1/EthernetInterfaces/Team/1/VLANs/1/Statistics"},
        {"systems.system1.ethernetColl.Team.Teams.statistics",
         "redfish/v1/Systems/1/EthernetInterfaces/Team/1/Statistics"},
        {"systems.system1.ethernetColl.Bridge", "redfish/v1/Systems/1/EthernetInterfaces/Bridge"},
        {"systems.system1.ethernetColl.Bridge.Bridges", "redfish/v1/Systems/1/EthernetInterfaces/Bridge/1"},
        {"systems.system1.ethernetColl.Bridge.Bridges.VLANs", "redfish/v1/Systems/1/EthernetInterfaces/Bridge/1/VLANs"},
        {"systems.system1.ethernetColl.Bridge.Bridges.VLANs.VLANsEntitys",
         "redfish/v1/Systems/1/EthernetInterfaces/Bridge/1/VLANs/1"},
        {"systems.system1.ethernetColl.Bridge.Bridges.VLANs.VLANsEntitys.VLANsEntitysStatistics",
         "redfish/v1/Systems/1/EthernetInterfaces/Bridge/1/VLANs/1/Statistics"},
        {"systems.system1.ethernetColl.Bridge.Bridges.statistics",
         "redfish/v1/Systems/1/EthernetInterfaces/Bridge/1/Statistics"},
        {"systems.system1.storageColl", "redfish/v1/Systems/1/Storage"},
        {"systems.system1.storageColl.storage", "redfish/v1/Systems/1/Storage/1"},
        {"systems.system1.storageColl.storage.storageControllersColl",
         "redfish/v1/Systems/1/Storage/1/StorageControllers"},
        {"systems.system1.storageColl.storage.storageControllersColl.storageControllers",
         "redfish/v1/Systems/1/Storage/1/StorageControllers/1"},
        {"systems.system1.storageColl.storage.storageControllersColl.storageControllers.battery",
         "redfish/v1/Systems/1/Storage/1/StorageControllers/1/Battery"},
        {"systems.system1.storageColl.storage.storageControllersColl.storageControllers.errorCodes",
         "redfish/v1/Systems/1/Storage/1/StorageControllers/1/ErrorCodes"},
        {"systems.system1.storageColl.storage.storageControllersColl.storageControllers.errorCodes.errListInfo",
         "redfish/v1/Systems/1/Storage/1/StorageControllers/1/ErrorCodes/phyerror"},
        {"systems.system1.storageColl.storage.drivesColl", "redfish/v1/Systems/1/Storage/1/Drives"},
        {"systems.system1.storageColl.storage.drivesColl.drives", "redfish/v1/Systems/1/Storage/1/Drives/1"},
        {"systems.system1.storageColl.storage.drivesColl.drives.rebuildState",
         "redfish/v1/Systems/1/Storage/1/Drives/1/RebuildState"},
        {"systems.system1.storageColl.storage.volumesColl", "redfish/v1/Systems/1/Storage/1/Volumes"},
        {"systems.system1.storageColl.storage.volumesColl.volumes", "redfish/v1/Systems/1/Storage/1/Volumes/1"},
        {"systems.system1.storageColl.storage.FCColl", "redfish/v1/Systems/1/Storage/1/FC"},
        {"systems.system1.storageColl.storage.FCColl.FCs", "redfish/v1/Systems/1/Storage/1/FC/1"},
        {"systems.system1.storageColl.storage.FCColl.FCs.sff", "redfish/v1/Systems/1/Storage/1/FC/1/Sff"},
        {"systems.system1.storageColl.storage.FCColl.FCs.sff.diagnostic",
         "redfish/v1/Systems/1/Storage/1/FC/1/Sff/Diagnostic"},
        {"systems.system1.storageColl.storage.FCoEColl", "redfish/v1/Systems/1/Storage/1/FCoE"},
        {"systems.system1.storageColl.storage.FCoEColl.FCoEs", "redfish/v1/Systems/1/Storage/1/FCoE/1"},
        {"systems.system1.storageColl.storage.iSCSIColl", "redfish/v1/Systems/1/Storage/1/iSCSI"},
        {"systems.system1.storageColl.storage.iSCSIColl.iSCSIs", "redfish/v1/Systems/1/Storage/1/iSCSI/1"},
        {"systems.system1.storageColl.storage.NVMEColl", "redfish/v1/Systems/1/Storage/1/NVME"},
        {"systems.system1.storageColl.storage.NVMEColl.NVMEs", "redfish/v1/Systems/1/Storage/1/NVME/1"},
    };
    return table;
}

// The base constructor loads the root's own index.json before the body runs, which buildChildren
// needs because it stops at a parent without data. The empty path stands for the root itself.
RfServiceRoot::RfServiceRoot(const std::string& basePath) : RfResource(basePath, "redfish/v1") {
    buildChildren(*this, "", basePath);
}

// Adds to the parent the nodes directly below parentPath, each with its subtree, depth first. An
// exception from a template at any depth passes through and abandons the tree.
void RfServiceRoot::buildChildren(RfResource& parent, std::string_view parentPath, const std::string& basePath) {
    // A node without its own template creates no children.
    if (!parent.hasData()) return;
    for (const NodeSpec& spec : nodeTable()) {
        // Only direct children pass. For parent "systems.system1" the row
        // "systems.system1.gpuColl" is taken, while "systems.system1.gpuColl.gpu" is skipped here
        // and picked up by the recursive call for gpuColl.
        if (parentOf(spec.memberPath) != parentPath) continue;
        std::unique_ptr<RfResource> child;
        // The one row read from index.xml; every other row is read from index.json.
        if (spec.memberPath == "odataMetadata") {
            child = std::make_unique<RfResourceRaw>(basePath, std::string(spec.directory));
        } else {
            child = std::make_unique<RfResource>(basePath, std::string(spec.directory));
        }
        // The subtree is filled while the local pointer still owns the child; after the move below
        // it would be null. The child is stored even when it has no data, so a missing template
        // hides what lies below a node, not the node itself.
        buildChildren(*child, spec.memberPath, basePath);
        parent.children_.emplace(std::string(lastOf(spec.memberPath)), std::move(child));
    }
}

// Resolves a full dotted path; the empty path gives the root. A path absent from the table is a
// caller's mistake and throws logic_error. A listed path gives null when a node above it has no
// template: without index.json in Systems/1, "systems.system1" is found without data, but
// "systems.system1.summary" is null.
const RfResource* RfServiceRoot::node(std::string_view memberPath) const {
    bool known = memberPath.empty();
    for (const NodeSpec& spec : nodeTable()) known = known || spec.memberPath == memberPath;
    if (!known) throw std::logic_error("No template node " + std::string(memberPath) + ".");
    const RfResource* current = this;
    std::string_view rest = memberPath;
    // Takes one name per round and stops early at a missing child. For "managers.managerKelo" the
    // dot is at 8, so the first round looks up "managers" and leaves "managerKelo"; the second
    // finds no dot, looks up the whole rest and empties it, which ends the loop.
    while (current && !rest.empty()) {
        const size_t dot = rest.find('.');
        current = current->child(rest.substr(0, dot));
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return current;
}

}  // namespace kelo
