// The INI reader and writer every configuration file of the agent goes
// through. Dialect: "[name]" sections (case-sensitive), "key = value" or
// "key : value" split at the first delimiter, whole-line "#"/";" comments,
// deeper-indented lines continue a value, a "DEFAULT" section whose keys show
// in every section, and "%(name)s"/"%%" interpolation when a value is read.
// Repeated sections or keys, keys before the first section and lines that are
// none of these refuse the whole text.
#pragma once

#include "lib/common/foundation/values/Value.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

class IniError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The text does not follow the dialect; nothing of it was taken.
class IniParseError : public IniError {
public:
    using IniError::IniError;
};
// A "%" that is neither "%%" nor a reference to a known key, or references
// nested deeper than MAX_INTERPOLATION_DEPTH.
class IniInterpolationError : public IniError {
public:
    using IniError::IniError;
};
class IniNoSectionError : public IniError {
public:
    using IniError::IniError;
};

class ConfigParserAdv {
public:
    using Items = std::vector<std::pair<std::string, std::string>>;

    static constexpr std::string_view DEFAULT_SECTION = "DEFAULT";
    static constexpr int MAX_INTERPOLATION_DEPTH = 10;

    explicit ConfigParserAdv(bool formLow = false) : formLow_(formLow) {}

    bool formLow() const { return formLow_; }
    // The key as lookups store it: lower-cased when formLow is set.
    std::string optionxform(std::string_view key) const;

    // Parses a text into the parser. Throws IniParseError and then leaves the
    // parser as it was.
    void readString(std::string_view text, std::string_view source = "<string>");
    // Reads a whole file, decodes the hex-encoded form, parses. Throws when the
    // file cannot be read, is not UTF-8 or does not parse.
    void readFile(const std::string& path);
    // Reads each file that can be opened; returns the names read. A file that
    // opens but is not text or does not parse throws.
    std::vector<std::string> read(const std::vector<std::string>& paths);

    // Sections in order, "DEFAULT" not among them.
    std::vector<std::string> sections() const;
    bool hasSection(std::string_view section) const;
    // True when the section (or "DEFAULT") holds the key; false for a missing
    // section.
    bool hasOption(std::string_view section, std::string_view key) const;

    // The value, interpolated unless raw; nullopt when the section or key is
    // missing. Throws IniInterpolationError on a bad reference.
    std::optional<std::string> get(std::string_view section, std::string_view key, bool raw = false) const;

    // Sets a key of an existing section (or "DEFAULT"). Throws
    // IniNoSectionError for a missing section and IniInterpolationError for a
    // value with a "%" outside "%%" and "%(name)s".
    void set(std::string_view section, std::string_view key, std::string value);
    // Throws IniError when the section exists or is named "DEFAULT".
    void addSection(std::string_view section);
    bool removeSection(std::string_view section);
    bool removeOption(std::string_view section, std::string_view key);

    // The section's keys with "DEFAULT" keys first (values interpolated unless
    // raw). Throws IniNoSectionError for a missing section.
    Items items(std::string_view section, bool raw = false) const;

    // {section: {key: value}} for every section, "DEFAULT" keys included.
    Value sectionToDict(bool raw = false) const;

    // "[name]", one "key<delimiter>value" line per key, one empty line; a line
    // break inside a value is written as a line break and a tab.
    static std::string writeSection(std::string_view name, const Items& items, std::string_view delimiter);
    // The whole text: "DEFAULT" first when it holds keys, then the sections.
    std::string toText(bool spaceAroundDelimiters = false) const;
    // Replaces the whole content of an open file (from its start) with the
    // text, hex-encoded when asked. Throws std::system_error.
    void writeData(int fd, bool needEncode = false, bool spaceAroundDelimiters = false) const;

private:
    struct Section {
        std::string name;
        Items items;
        std::map<std::string, size_t, std::less<>> index;

        const std::string* find(std::string_view key) const;
        void put(std::string key, std::string value);
        bool erase(std::string_view key);
    };

    const Section* findSection(std::string_view section) const;
    Section* findSection(std::string_view section);
    std::string interpolate(const Section& section, std::string_view key, const std::string& value) const;
    void interpolateSome(const Section& section, std::string_view key, std::string_view rest, std::string& out,
                         int depth) const;
    const std::string* lookup(const Section& section, std::string_view key) const;

    bool formLow_;
    Section defaults_{std::string(DEFAULT_SECTION), {}, {}};
    std::vector<Section> sections_;
};

}  // namespace kelo
