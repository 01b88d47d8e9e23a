/*
 * Parses XML with expat into a tree of XmlNode and looks elements up by tag name. Builder's
 * callbacks grow the tree while XML_Parse runs, hanging each new node on the innermost open
 * element. Entity declarations and external DTDs end the parse: the callback records a reason, and
 * parse throws it once expat has returned. The lookups then walk the finished tree.
 */
#include "lib/common/foundation/files/XmlFile.h"

#include "lib/common/foundation/files/FileUtil.h"

#include <expat.h>

#include <limits>

namespace kelo {
namespace {

// Good for one document, since parse hands expat its text as the final piece. Expat holds this
// object's address as user data, so a Builder must stay where it was made.
class Builder {
public:
    Builder() : parser_(XML_ParserCreate("UTF-8")) {
        if (!parser_) throw std::bad_alloc();
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &Builder::onStart, &Builder::onEnd);
        XML_SetCharacterDataHandler(parser_, &Builder::onText);
        XML_SetStartDoctypeDeclHandler(parser_, &Builder::onDoctype);
        XML_SetEntityDeclHandler(parser_, &Builder::onEntityDecl);
        XML_SetSkippedEntityHandler(parser_, &Builder::onSkippedEntity);
        XML_SetExternalEntityRefHandler(parser_, &Builder::onExternalEntity);
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~Builder() { XML_ParserFree(parser_); }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    std::shared_ptr<const XmlNode> parse(std::string_view text) {
        // Expat takes the length as an int, so a larger size would not survive the cast below.
        if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
            throw XmlParseError("XML document too large");
        if (XML_Parse(parser_, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK) {
            // A recorded refusal wins, because after XML_StopParser expat's own error says only
            // that parsing was aborted.
            const std::string reason =
                refusal_.empty() ? XML_ErrorString(XML_GetErrorCode(parser_)) : refusal_;
            throw XmlParseError(reason + ": line " + std::to_string(XML_GetCurrentLineNumber(parser_)) +
                                ", column " + std::to_string(XML_GetCurrentColumnNumber(parser_)));
        }
        if (!root_) throw XmlParseError("no element found");
        return root_;
    }

private:
    static Builder& self(void* data) { return *static_cast<Builder*>(data); }

    void refuse(const char* why) {
        // The first reason is kept, as expat may still deliver some callbacks after being stopped.
        if (refusal_.empty()) refusal_ = why;
        XML_StopParser(parser_, XML_FALSE);
    }

    static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
        Builder& b = self(data);
        auto node = std::make_shared<XmlNode>();
        node->name = name;
        // Names and values alternate up to a null pointer: {"id", "7", null} gives the one pair
        // id, 7.
        for (size_t i = 0; attributes[i]; i += 2) node->attributes.emplace_back(attributes[i], attributes[i + 1]);
        if (b.stack_.empty()) b.root_ = node;
        else b.stack_.back()->children.push_back(node);
        // The raw pointer stays valid because root_ or the parent's children already own the node.
        b.stack_.push_back(node.get());
    }

    static void XMLCALL onEnd(void* data, const XML_Char*) { self(data).stack_.pop_back(); }

    static void XMLCALL onText(void* data, const XML_Char* text, int length) {
        Builder& b = self(data);
        if (b.stack_.empty()) return;
        auto& children = b.stack_.back()->children;
        // The parser hands one run of character data over in pieces.
        if (!children.empty() && !children.back()->isElement()) {
            // Comments have no handler, so a<!--x-->b also ends up as one text node, "ab".
            children.back()->text.append(text, static_cast<size_t>(length));
            return;
        }
        auto node = std::make_shared<XmlNode>();
        node->kind = XmlNode::Kind::Text;
        node->text.assign(text, static_cast<size_t>(length));
        children.push_back(std::move(node));
    }

    static void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char* sysid, const XML_Char* pubid, int) {
        // A bare <!DOCTYPE a> passes; only one naming a system or public identifier is refused.
        if (sysid || pubid) self(data).refuse("external DTD refused");
    }

    static void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                     const XML_Char*, const XML_Char*, const XML_Char*) {
        self(data).refuse("entity declaration refused");
    }

    static void XMLCALL onSkippedEntity(void* data, const XML_Char*, int) {
        self(data).refuse("external entity reference refused");
    }

    static int XMLCALL onExternalEntity(XML_Parser parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                        const XML_Char*) {
        Builder& b = self(XML_GetUserData(parser));
        if (b.refusal_.empty()) b.refusal_ = "external entity reference refused";
        // This status alone makes XML_Parse fail, so the parser need not be stopped here as refuse
        // does.
        return XML_STATUS_ERROR;
    }

    XML_Parser parser_;
    std::shared_ptr<XmlNode> root_;
    std::vector<XmlNode*> stack_;
    std::string refusal_;
};

// Adds matches in document order, a parent before its descendants, and goes on inside a match. The
// starting node itself is not tested, so a search from the root never returns the root.
void collect(const XmlNode& node, std::string_view tag, std::vector<std::shared_ptr<const XmlNode>>& out) {
    for (const auto& child : node.children) {
        if (!child->isElement()) continue;
        if (child->name == tag) out.push_back(child);
        collect(*child, tag, out);
    }
}

}  // namespace

std::vector<std::shared_ptr<const XmlNode>> XmlNode::elementsByTagName(std::string_view tag) const {
    std::vector<std::shared_ptr<const XmlNode>> out;
    collect(*this, tag, out);
    return out;
}

std::shared_ptr<const XmlNode> XmlFile::parseString(std::string_view text) { return Builder().parse(text); }

std::vector<std::shared_ptr<const XmlNode>> XmlFile::getRootList(const std::string& path, std::string_view tagName) {
    const auto bytes = FileUtil::readBytes(path);
    if (!bytes) return {};
    // The tree's root is dropped on return; the shared pointers in the list keep the matches and
    // everything below them alive.
    return parseString(*bytes)->elementsByTagName(tagName);
}

// Looks only at the first match and its first child: <n>5</n> gives "5", <n><i/>5</n> gives
// nullopt, and an absent or childless n gives "".
std::optional<std::string> XmlFile::getNodeValueByName(const XmlNode& element, std::string_view tagName) {
    const auto found = element.elementsByTagName(tagName);
    if (found.empty() || found.front()->children.empty()) return "";
    const auto& first = found.front()->children.front();
    if (first->isElement()) return std::nullopt;
    return first->text;
}

}  // namespace kelo
