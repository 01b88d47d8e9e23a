/*
 * Parses INI text into ordered sections, answers lookups in them and writes them back as text.
 * Parsing goes line by line into copies that replace the members at the end. Each section keeps
 * its items in a vector, for order, and an index from key to position, for search; the two must
 * change together. Keys pass through optionxform on the way in and again on lookup, so both sides
 * agree on case. Values are stored with their "%" references intact: get and items resolve them on
 * reading, while toText writes them unresolved.
 */
#include "lib/common/foundation/files/ConfigParserAdv.h"

#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/FileUtil.h"

#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>
#include <unistd.h>

namespace kelo {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into text, so it lives no longer than the caller's buffer. A text of blanks
// gives an empty view.
std::string_view strip(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string where(std::string_view source, size_t lineno) {
    return "While reading from " + quotedText(source) + " [line " + std::to_string(lineno) + "]: ";
}

// "%(name)s" at the start of text; the name, or nullopt.
std::optional<std::string_view> referenceAt(std::string_view text, size_t& length) {
    // The shortest text that could match has four characters, and the name may not be empty.
    if (text.size() < 4 || text[0] != '%' || text[1] != '(') return std::nullopt;
    const size_t close = text.find(')', 2);
    if (close == std::string_view::npos || close == 2 || close + 1 >= text.size() || text[close + 1] != 's')
        return std::nullopt;
    // length covers the whole reference, so callers can step over it. For "%(dir)s/x", close is 5,
    // length is 7 and the name is "dir".
    length = close + 2;
    return text.substr(2, close - 2);
}

}  // namespace

// The pointer leads into items, so a later put or erase on this section can invalidate it.
const std::string* ConfigParserAdv::Section::find(std::string_view key) const {
    const auto it = index.find(key);
    return it == index.end() ? nullptr : &items[it->second].second;
}

// A known key keeps its place and takes the new value; a new key goes to the end.
void ConfigParserAdv::Section::put(std::string key, std::string value) {
    const auto it = index.find(key);
    if (it != index.end()) {
        items[it->second].second = std::move(value);
        return;
    }
    // The index copies the key first, because the next line moves it away.
    index.emplace(key, items.size());
    items.emplace_back(std::move(key), std::move(value));
}

bool ConfigParserAdv::Section::erase(std::string_view key) {
    const auto it = index.find(key);
    if (it == index.end()) return false;
    // The items behind the erased one move up by one place, so their stored positions would be
    // wrong; the index is rebuilt from scratch.
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(it->second));
    index.clear();
    for (size_t i = 0; i < items.size(); ++i) index.emplace(items[i].first, i);
    return true;
}

// Just the ASCII letters change, whatever the locale; bytes of UTF-8 characters stay as they are.
std::string ConfigParserAdv::optionxform(std::string_view key) const {
    std::string out(key);
    if (formLow_)
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void ConfigParserAdv::readString(std::string_view text, std::string_view source) {
    // Parsed into copies, so a refused text leaves the parser unchanged.
    Section defaults = defaults_;
    // The copies start from what earlier calls read, so a second text adds to known sections and
    // overrides their keys. The two sets below start empty, so repeats are refused within one text
    // and not across texts.
    std::vector<Section> sections = sections_;
    std::set<std::string, std::less<>> seenSections;
    std::set<std::pair<std::string, std::string>> seenKeys;

    constexpr size_t kNone = static_cast<size_t>(-1);
    constexpr size_t kDefaults = static_cast<size_t>(-2);
    size_t current = kNone;  // index into sections, kDefaults, or kNone
    std::string currentName;
    // Item index of the key whose value is open, or kNone; an optional here
    // draws a false -Wmaybe-uninitialized (GCC 12, -O3).
    size_t option = kNone;
    size_t pendingBlank = 0;       // blank lines inside the open value
    size_t indentLevel = 0;

    auto sectionAt = [&](size_t index) -> Section& { return index == kDefaults ? defaults : sections[index]; };

    size_t lineno = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a line break runs to the end of the text; pos then passes the size
        // and ends the loop.
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineno;

        const std::string_view stripped = strip(line);
        // A comment is recognised at the start of a line alone: "a = 1 # x" keeps "1 # x" as its
        // value.
        const bool comment = !stripped.empty() && (stripped.front() == '#' || stripped.front() == ';');
        if (stripped.empty() || comment) {
            // Blank lines are counted and not yet added, because they belong to the value if a
            // continuation follows. Blank lines after the last continuation are dropped that way,
            // and comment lines inside a value leave no trace.
            if (!comment && current != kNone && option != kNone) ++pendingBlank;
            continue;
        }
        size_t indent = 0;
        while (indent < line.size() && isBlank(line[indent])) ++indent;

        // A line continues the open value when it is indented deeper than the line that holds the
        // key. This is tested before headers and delimiters, so an indented "[x]" or "b = 2" below
        // a key is part of its value.
        if (current != kNone && option != kNone && indent > indentLevel) {
            std::string& value = sectionAt(current).items[option].second;
            // One line break ends the previous line and one stands for each blank line between: "a
            // = 1", an empty line and "  2" give "1", two line breaks and "2".
            value.append(pendingBlank + 1, '\n');
            value.append(stripped);
            pendingBlank = 0;
            continue;
        }
        // This line's indentation becomes the measure for the lines below it. Closing the option
        // here means that an indented line right after a header is read as a key, not as a
        // continuation.
        indentLevel = indent;
        pendingBlank = 0;
        option = kNone;

        if (stripped.front() == '[') {
            // The last bracket closes the name, so "[a]b]" names the section "a]b", and text
            // behind that bracket is ignored. "[]" has no name and falls through to the key rules.
            const size_t close = stripped.rfind(']');
            if (close != std::string_view::npos && close > 1) {
                const std::string name(stripped.substr(1, close - 1));
                // "DEFAULT" bypasses the check for repeated sections, so its header may come more
                // than once in a text; its keys must still be unique, through seenKeys.
                if (name == DEFAULT_SECTION) {
                    current = kDefaults;
                } else {
                    if (!seenSections.insert(name).second)
                        throw IniParseError(where(source, lineno) + "section " + quotedText(name) +
                                            " already exists");
                    current = kNone;
                    // A section known from an earlier text is continued, not added a second time.
                    for (size_t i = 0; i < sections.size(); ++i)
                        if (sections[i].name == name) current = i;
                    if (current == kNone) {
                        sections.push_back(Section{name, {}, {}});
                        current = sections.size() - 1;
                    }
                }
                currentName = name;
                continue;
            }
        }
        if (current == kNone)
            throw IniParseError("File contains no section headers.\nfile: " + quotedText(source) +
                                ", line: " + std::to_string(lineno) + "\n" + quotedText(line));

        // Whichever delimiter comes first splits the line: "url: a=b" gives the key "url" and the
        // value "a=b". With no delimiter, or nothing before it, rawKey is empty and the text is
        // refused.
        const size_t delimiter = stripped.find_first_of("=:");
        const std::string_view rawKey =
            delimiter == std::string_view::npos ? std::string_view() : strip(stripped.substr(0, delimiter));
        if (rawKey.empty())
            throw IniParseError("Source contains parsing errors: " + quotedText(source) + "\n\t[line " +
                                std::to_string(lineno) + "]: " + quotedText(line));
        std::string key = optionxform(rawKey);
        // The check uses the converted key, so with formLow_ set "Port" and "port" in one section
        // count as a repeat.
        if (!seenKeys.emplace(currentName, key).second)
            throw IniParseError(where(source, lineno) + "option " + quotedText(key) + " in section " +
                                quotedText(currentName) + " already exists");
        Section& section = sectionAt(current);
        section.put(key, std::string(strip(stripped.substr(delimiter + 1))));
        // The position is kept, not a pointer, because items and sections may move their storage
        // as they grow. Continuation lines find the value again through it.
        option = section.index.find(key)->second;
    }
    // Reached once every line has been accepted; any throw above leaves both members alone.
    defaults_ = std::move(defaults);
    sections_ = std::move(sections);
}

void ConfigParserAdv::readFile(const std::string& path) {
    // FileUtil::readFile returns an empty text for a missing file, which would parse as a
    // configuration with no sections, so absence is checked first.
    if (!FileUtil::exists(path))
        throw std::system_error(ENOENT, std::generic_category(), "No such file or directory: " + quotedText(path));
    readString(FileUtil::readFile(path).second, path);
}

std::vector<std::string> ConfigParserAdv::read(const std::vector<std::string>& paths) {
    std::vector<std::string> done;
    for (const auto& path : paths) {
        // Files that cannot be opened are passed over. The others merge in the given order, so a
        // later file overrides keys of an earlier one, and if a later one throws, what the earlier
        // ones set remains.
        if (!std::ifstream(path).is_open()) continue;
        readFile(path);
        done.push_back(path);
    }
    return done;
}

std::vector<std::string> ConfigParserAdv::sections() const {
    std::vector<std::string> names;
    names.reserve(sections_.size());
    for (const auto& s : sections_) names.push_back(s.name);
    return names;
}

// Section names are compared exactly; formLow_ affects keys alone. The pointer is good until
// sections are added, removed or read anew.
const ConfigParserAdv::Section* ConfigParserAdv::findSection(std::string_view section) const {
    if (section == DEFAULT_SECTION) return &defaults_;
    for (const auto& s : sections_)
        if (s.name == section) return &s;
    return nullptr;
}

ConfigParserAdv::Section* ConfigParserAdv::findSection(std::string_view section) {
    // Casting const away is valid here, because this overload runs on an object that is not const.
    return const_cast<Section*>(std::as_const(*this).findSection(section));
}

bool ConfigParserAdv::hasSection(std::string_view section) const {
    // findSection does find "DEFAULT", so it has to be excluded by name.
    return section != DEFAULT_SECTION && findSection(section) != nullptr;
}

// The section's own key wins over the "DEFAULT" one. The key must already have passed through
// optionxform.
const std::string* ConfigParserAdv::lookup(const Section& section, std::string_view key) const {
    if (const std::string* value = section.find(key)) return value;
    return defaults_.find(key);
}

bool ConfigParserAdv::hasOption(std::string_view section, std::string_view key) const {
    const Section* s = findSection(section);
    return s && lookup(*s, optionxform(key)) != nullptr;
}

std::optional<std::string> ConfigParserAdv::get(std::string_view section, std::string_view key, bool raw) const {
    const Section* s = findSection(section);
    if (!s) return std::nullopt;
    const std::string name = optionxform(key);
    const std::string* value = lookup(*s, name);
    if (!value) return std::nullopt;
    if (raw) return *value;
    return interpolate(*s, name, *value);
}

std::string ConfigParserAdv::interpolate(const Section& section, std::string_view key,
                                         const std::string& value) const {
    if (value.find('%') == std::string::npos) return value;
    std::string out;
    // Depth counts from 1 for the value that was asked for.
    interpolateSome(section, key, value, out, 1);
    return out;
}

// Appends the expansion of rest to out. With root = "/var", the value "%(root)s/log" becomes
// "/var/log". Nested calls pass on the key first asked for, so an error names that one and not the
// value in which the bad reference stands.
void ConfigParserAdv::interpolateSome(const Section& section, std::string_view key, std::string_view rest,
                                      std::string& out, int depth) const {
    // Stops references that lead back to themselves: depths 1 to 10 run and the call at 11 throws.
    if (depth > MAX_INTERPOLATION_DEPTH)
        throw IniInterpolationError("Recursion limit exceeded in value substitution: option " + quotedText(key) +
                                    " in section " + quotedText(section.name) +
                                    " contains an interpolation key which cannot be substituted in " +
                                    std::to_string(MAX_INTERPOLATION_DEPTH) + " steps.");
    while (!rest.empty()) {
        const size_t p = rest.find('%');
        if (p == std::string_view::npos) {
            out.append(rest);
            return;
        }
        out.append(rest.substr(0, p));
        rest.remove_prefix(p);
        // The pair is taken as a unit before the reference test, so "%%(a)s" yields the literal
        // "%(a)s".
        if (rest.size() > 1 && rest[1] == '%') {
            out.push_back('%');
            rest.remove_prefix(2);
            continue;
        }
        if (rest.size() > 1 && rest[1] == '(') {
            size_t length = 0;
            const auto name = referenceAt(rest, length);
            if (!name)
                throw IniInterpolationError("bad interpolation variable reference " + quotedText(rest));
            // The search starts in the section being read even when the value came from "DEFAULT",
            // so a shared value can refer to a key that each section sets for itself.
            const std::string* value = lookup(section, optionxform(*name));
            if (!value)
                throw IniInterpolationError("Bad value substitution: option " + quotedText(key) + " in section " +
                                            quotedText(section.name) + " contains an interpolation key " +
                                            quotedText(*name) + " which is not a valid option name.");
            rest.remove_prefix(length);
            // A value without "%" is appended directly and uses up no depth.
            if (value->find('%') != std::string::npos) interpolateSome(section, key, *value, out, depth + 1);
            else out.append(*value);
            continue;
        }
        // Reached by "50% off" and by a "%" at the very end.
        throw IniInterpolationError("'%' must be followed by '%' or '(', found: " + quotedText(rest));
    }
}

void ConfigParserAdv::set(std::string_view section, std::string_view key, std::string value) {
    // Only "%%" and "%(name)s" may hold a "%", so that the value reads back.
    std::string rest;
    // The pairs must go before the references: "%%(a)s" leaves "(a)s", which is fine, while taking
    // out "%(a)s" first would leave a lone "%" and refuse a valid value.
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            ++i;
            continue;
        }
        rest.push_back(value[i]);
    }
    std::string plain;
    // Takes out the references. Their names are not looked up here, so a value may refer to a key
    // that is set later.
    for (size_t i = 0; i < rest.size();) {
        size_t length = 0;
        if (referenceAt(std::string_view(rest).substr(i), length)) {
            i += length;
            continue;
        }
        plain.push_back(rest[i++]);
    }
    const size_t bad = plain.find('%');
    if (bad != std::string::npos)
        throw IniInterpolationError("invalid interpolation syntax in " + quotedText(value) + " at position " +
                                    std::to_string(bad));
    // Looked up after the value check, so a bad value is reported even when the section is missing
    // too.
    Section* s = findSection(section);
    if (!s) throw IniNoSectionError("No section: " + quotedText(section));
    s->put(optionxform(key), std::move(value));
}

void ConfigParserAdv::addSection(std::string_view section) {
    if (section == DEFAULT_SECTION) throw IniError("Invalid section name: " + quotedText(section));
    if (findSection(section)) throw IniError("Section " + quotedText(section) + " already exists");
    sections_.push_back(Section{std::string(section), {}, {}});
}

// "DEFAULT" is not among sections_, so asking for it returns false and its keys stay.
bool ConfigParserAdv::removeSection(std::string_view section) {
    for (auto it = sections_.begin(); it != sections_.end(); ++it)
        if (it->name == section) {
            // The erase invalidates the iterator, so the loop must end here.
            sections_.erase(it);
            return true;
        }
    return false;
}

// Removes the section's own key. If "DEFAULT" has the same key, its value shows through afterwards
// and hasOption stays true.
bool ConfigParserAdv::removeOption(std::string_view section, std::string_view key) {
    Section* s = findSection(section);
    if (!s) throw IniNoSectionError("No section: " + quotedText(section));
    return s->erase(optionxform(key));
}

// Shared keys come first, carrying the section's value where it has one. With a=1, b=2 in
// "DEFAULT" and b=3, c=4 in the section, the result is a=1, b=3, c=4. Asking for "DEFAULT" itself
// gives its keys once.
ConfigParserAdv::Items ConfigParserAdv::items(std::string_view section, bool raw) const {
    const Section* s = findSection(section);
    if (!s) throw IniNoSectionError("No section: " + quotedText(section));
    Items merged;
    for (const auto& [key, value] : defaults_.items) {
        const std::string* own = s->find(key);
        merged.emplace_back(key, own ? *own : value);
    }
    for (const auto& [key, value] : s->items)
        if (!defaults_.find(key)) merged.emplace_back(key, value);
    // interpolate looks names up in the stored sections, not in merged, so replacing values in
    // place does not affect the ones that follow. One bad reference throws for the whole list.
    if (!raw)
        for (auto& [key, value] : merged) value = interpolate(*s, key, value);
    return merged;
}

// "DEFAULT" gets no entry of its own, so its keys do not appear when there are no other sections.
Value ConfigParserAdv::sectionToDict(bool raw) const {
    Value dict = Value::object();
    for (const auto& s : sections_) {
        Value entries = Value::object();
        for (auto& [key, value] : items(s.name, raw)) entries[key] = std::move(value);
        dict[s.name] = std::move(entries);
    }
    return dict;
}

std::string ConfigParserAdv::writeSection(std::string_view name, const Items& items, std::string_view delimiter) {
    std::string out = "[" + std::string(name) + "]\n";
    for (const auto& [key, value] : items) {
        out += key;
        out += delimiter;
        for (char c : value) {
            out.push_back(c);
            // The tab makes the next line deeper than its key, so readString takes it as a
            // continuation; without it the line would be read as a new key.
            if (c == '\n') out.push_back('\t');
        }
        out.push_back('\n');
    }
    out.push_back('\n');
    return out;
}

// Shared keys are written once, under "DEFAULT", and not copied into each section. Comments are
// gone, since the parser does not keep them.
std::string ConfigParserAdv::toText(bool spaceAroundDelimiters) const {
    const std::string_view delimiter = spaceAroundDelimiters ? " = " : "=";
    std::string out;
    if (!defaults_.items.empty()) out += writeSection(DEFAULT_SECTION, defaults_.items, delimiter);
    for (const auto& s : sections_) out += writeSection(s.name, s.items, delimiter);
    return out;
}

void ConfigParserAdv::writeData(int fd, bool needEncode, bool spaceAroundDelimiters) const {
    // The text is complete before the file is touched, so a failure while building or encoding it
    // leaves the old content in place.
    std::string text = toText(spaceAroundDelimiters);
    if (needEncode) text = CommonUtil::encodeString(text);
    // Truncating does not move the file offset, so without the seek the new text could start
    // behind a gap of zero bytes. The descriptor stays open and remains the caller's.
    if (::lseek(fd, 0, SEEK_SET) < 0 || ::ftruncate(fd, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot rewrite the file");
    FileUtil::writeAll(fd, text);
}

}  // namespace kelo
