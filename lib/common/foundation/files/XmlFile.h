// Reading XML files with a hardened parser: a document that declares an
// entity, names an external DTD or refers to an entity that is not one of the
// five predefined ones is refused. A DOCTYPE without those parses.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

class XmlParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct XmlNode {
    enum class Kind { Element, Text };
    Kind kind = Kind::Element;
    std::string name;  // tag of an element
    std::string text;  // character data of a text node
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::shared_ptr<XmlNode>> children;

    bool isElement() const { return kind == Kind::Element; }
    // Descendant elements of that tag, in document order (not the node itself).
    std::vector<std::shared_ptr<const XmlNode>> elementsByTagName(std::string_view tag) const;
};

struct XmlFile {
    // Parses a whole document; the document element. Throws XmlParseError.
    static std::shared_ptr<const XmlNode> parseString(std::string_view text);

    // Every element of that tag below the document element; an empty list
    // for a missing file. Throws XmlParseError on a refused or broken file.
    static std::vector<std::shared_ptr<const XmlNode>> getRootList(const std::string& path, std::string_view tagName);

    // The first element of that tag below the element: the text of its first
    // child; nullopt when that child is an element; "" when there is no such
    // element or it has no children.
    static std::optional<std::string> getNodeValueByName(const XmlNode& element, std::string_view tagName);
};

}  // namespace kelo
