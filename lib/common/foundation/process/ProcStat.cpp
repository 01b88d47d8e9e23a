/*
 * Reads /proc files whole and cuts the stat line into its name and the fields after it. The
 * parsers return views into the caller's text, which must outlive them. processStartTime joins the
 * two steps: it reads a process's stat file, splits it and picks one field.
 */
#include "lib/common/foundation/process/ProcStat.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kelo {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> readProcFile(int fd) {
    std::string text;
    char block[4096];
    while (true) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n == 0) return text;
        if (n > 0) {
            text.append(block, static_cast<size_t>(n));
        } else if (errno != EINTR) {
            // Text read before an error is dropped, so a caller does not get part of a file as if
            // it were whole.
            return std::nullopt;
        }
    }
}

std::optional<std::string> readProcFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text = readProcFile(fd);
    ::close(fd);
    return text;
}

std::vector<std::string_view> procStatFields(std::string_view stat) {
    // Searching from the end copes with a name that holds parentheses: "7 (a) b) S 1" gives the
    // fields "S" and "1".
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return {};
    std::vector<std::string_view> fields;
    size_t i = close + 1;
    while (i < stat.size()) {
        while (i < stat.size() && isBlank(stat[i])) ++i;
        const size_t start = i;
        while (i < stat.size() && !isBlank(stat[i])) ++i;
        if (i > start) fields.push_back(stat.substr(start, i - start));
    }
    return fields;
}

std::optional<std::string_view> procStatName(std::string_view stat) {
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    return stat.substr(open + 1, close - open - 1);
}

std::string_view procCommName(std::string_view comm) {
    if (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
    return comm;
}

std::optional<std::string> processStartTime(int64_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    const std::vector<std::string_view> fields = procStatFields(*stat);
    // Start time is field 22 of the line, and 22 - 3 = 19 counted from the state.
    constexpr size_t START_TIME = 19;
    if (fields.size() <= START_TIME || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    return std::string(fields[START_TIME]);
}

}  // namespace kelo
