// The resource template tree. Every resource the server answers starts from
// one template file, read once at start from the profile directory into a
// node of a tree that mirrors the URL tree. A handler takes a private copy
// of its node's template, fills it and sends it; a template file left out
// switches its resource off (the node has no data and no children).
//
// Nodes are reached by their member path from the service root, e.g.
//   const RfResource* node = root.node("systems.system1.gpuColl");
// which is null when that node was not built (its parent's template is
// missing); an unknown member path is a programming error and throws.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelo {

// An index.json that exists but does not parse, or a missing $metadata
// document: the tree cannot be built and the server does not start.
class TemplateLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A template that exists but cannot be read (a folder or file the agent user
// may not read). Kept apart from a missing template: taken for one, it would
// start a server that answers 404 everywhere while the probe sees it alive.
class TemplateUnreadableError : public TemplateLoadError {
public:
    using TemplateLoadError::TemplateLoadError;
};

class RfResource {
public:
    // Loads <basePath>/<relPath>/index.json; no file: no data.
    RfResource(const std::string& basePath, const std::string& relPath);
    virtual ~RfResource() = default;
    RfResource(const RfResource&) = delete;
    RfResource& operator=(const RfResource&) = delete;

    bool hasData() const { return resData_.has_value(); }
    const std::string& relPath() const { return relPath_; }

    // The template as JSON text indented by 4 blanks ("null" without data),
    // new at every call.
    virtual std::string getResource() const;
    // A private parsed copy of the template, or nullopt without data.
    std::optional<Value> copyTemplate() const;

    // A direct child by its member name; null when it was not built.
    const RfResource* child(std::string_view member) const;

protected:
    struct RawTag {};
    RfResource(const std::string& basePath, const std::string& relPath, RawTag);

    friend class RfServiceRoot;
    std::optional<Value> resData_;
    std::string relPath_;
    std::map<std::string, std::unique_ptr<RfResource>, std::less<>> children_;
};

// The $metadata document: index.xml kept as text, which must exist.
class RfResourceRaw : public RfResource {
public:
    RfResourceRaw(const std::string& basePath, const std::string& relPath);
    std::string getResource() const override;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The version document on "redfish".
class RfServiceVersions : public RfResource {
public:
    explicit RfServiceVersions(const std::string& basePath) : RfResource(basePath, "redfish") {}
};

// The service root on "redfish/v1" with the whole tree below it.
class RfServiceRoot : public RfResource {
public:
    // Builds every node of the table whose parent has data. Throws
    // TemplateLoadError.
    explicit RfServiceRoot(const std::string& basePath);

    // The node at a member path ("systems.system1.gpuColl"); null when not
    // built. Throws std::logic_error for a path that is not in the table.
    const RfResource* node(std::string_view memberPath) const;

    // Each node of the table: member path, template directory (relative to
    // the profile directory). The service root itself has the empty path.
    struct NodeSpec {
        std::string_view memberPath;
        std::string_view directory;
    };
    static const std::vector<NodeSpec>& nodeTable();

private:
    void buildChildren(RfResource& parent, std::string_view parentPath, const std::string& basePath);
};

// The profile directory below the install root: bin/RedfishServer/MockupData/KeloServerV1.
std::string profileDirectory();

}  // namespace kelo
