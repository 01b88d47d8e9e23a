/*
 * Plays a BMC's IPMI side on a Unix SOCK_SEQPACKET socket, one frame per packet, so that an agent
 * can be tested without hardware. A single thread in serve() owns the connection: it reads a
 * frame, classifies it, picks a scripted behaviour or builds an answer from BmcState, and puts the
 * result in a timed outbox that the same loop empties. Test threads reach the shared state,
 * script, records and outbox under mutex_, wake the loop through an eventfd and wait for results
 * on changed_. Observers run on the serving thread with the mutex released.
 */
#include "sim/bmc/BmcSimulator.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelo::sim {
namespace {

// Network functions as plain numbers. In a frame they sit in the upper six bits of byte 2, so they
// are compared after a shift right by 2 and written after a shift left by 2.
constexpr uint8_t NETFN_APP = 0x06;
constexpr uint8_t NETFN_TRANSPORT = 0x0C;
constexpr uint8_t NETFN_OEM = 0x30;
constexpr uint8_t NETFN_OEM_ANSWER = 0x31;
// Six bytes of answer head, three of manufacturer id and 32 of token: 6 + 3 + 32 = 41.
constexpr size_t TOKEN_ANSWER_LEN = 41;

// One table serves both directions of the name lookup. A command left out of it would be reported
// as "Unknown" and could not be named in a JSON script.
struct NamedCommand {
    Command command;
    const char* name;
};
constexpr NamedCommand COMMAND_NAMES[] = {
    {Command::GetDeviceId, "GetDeviceId"},   {Command::BmcVersion, "BmcVersion"},
    {Command::TokenRequest, "TokenRequest"}, {Command::TokenAnswer, "TokenAnswer"},
    {Command::SmsId, "SmsId"},               {Command::Register, "Register"},
    {Command::Heartbeat, "Heartbeat"},       {Command::HttpsV2, "HttpsV2"},
    {Command::HttpsV3, "HttpsV3"},           {Command::ModeQuery, "ModeQuery"},
    {Command::ModeSet, "ModeSet"},           {Command::UsbPartition, "UsbPartition"},
    {Command::MeshSlotId, "MeshSlotId"},     {Command::MeshBladeNum, "MeshBladeNum"},
    {Command::MeshLinkStatus, "MeshLinkStatus"},
    {Command::GetLanConfig, "GetLanConfig"}, {Command::SetLanConfig, "SetLanConfig"},
    {Command::PortMapping, "PortMapping"},   {Command::BoardQuery, "BoardQuery"},
    {Command::LightStart, "LightStart"},
    {Command::LightStop, "LightStop"},       {Command::LitLabel, "LitLabel"},
    {Command::LitList, "LitList"},           {Command::LabelByAddress, "LabelByAddress"},
    {Command::LabelFilePrepare, "LabelFilePrepare"},
    {Command::LabelFileRead, "LabelFileRead"},
    {Command::LabelFileFinish, "LabelFileFinish"},
    {Command::Unknown, "Unknown"},
};

// Reads past the end as zero, so a short request behaves as if padded with zeros. Where a zero
// would itself select something, the callers check the frame's size first.
uint8_t at(const Frame& frame, size_t index) { return index < frame.size() ? frame[index] : 0; }

// The head of an answer: network function plus one, same logical unit,
// sequence number and command; the length byte is filled in by finish().
Frame answerHead(const Frame& request, uint8_t completionCode) {
    // The network function starts at bit 2, so adding one to it adds 4 to the byte: 0x18 (function
    // 0x06) becomes 0x1C (function 0x07). The completion code lands in byte 5, where some cases of
    // answerFromState overwrite it later.
    return {0x01, 0x00, static_cast<uint8_t>(at(request, 2) + 4), at(request, 3), at(request, 4), completionCode};
}

// The length byte counts what follows the first two bytes, so a bare six-byte head gets 4. It must
// run last, once the whole body is appended, and needs a frame of at least two bytes.
Frame finish(Frame frame) {
    frame[1] = static_cast<uint8_t>(frame.size() - 2);
    return frame;
}

void append(Frame& frame, const VendorId& id) { frame.insert(frame.end(), id.begin(), id.end()); }

// Requests carry the manufacturer id in bytes 5 to 7, while answers carry it in bytes 6 to 8,
// after the completion code.
bool hasVendor(const Frame& request, const VendorId& id) {
    return at(request, 5) == id[0] && at(request, 6) == id[1] && at(request, 7) == id[2];
}

// Lower-case digits without blanks for the bytes from "from" up to but not including "to", clipped
// to the frame. A short frame gives a shorter text instead of a read past its end.
std::string hexText(const Frame& bytes, size_t from, size_t to) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (size_t i = from; i < to && i < bytes.size(); ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace

const char* commandName(Command command) {
    for (const auto& entry : COMMAND_NAMES)
        if (entry.command == command) return entry.name;
    return "Unknown";
}

// The match is exact, including case. "Unknown" is in the table too, so a script can set a
// behaviour for frames that classify() does not recognise.
std::optional<Command> commandByName(std::string_view name) {
    for (const auto& entry : COMMAND_NAMES)
        if (name == entry.name) return entry.command;
    return std::nullopt;
}

// Decides from the bytes alone, without looking at the BMC's state. The manufacturer id of an OEM
// request is not compared here; answerFromState does that and refuses a foreign one, so such a
// request is still recorded under its command.
Command classify(const Frame& frame) {
    if (frame.size() < 5) return Command::Unknown;
    const uint8_t netFn = frame[2] >> 2;
    const uint8_t cmd = frame[4];
    if (netFn == NETFN_APP && cmd == 0x01) return Command::GetDeviceId;
    if (netFn == NETFN_APP && cmd == 0x58) {
        switch (at(frame, 5)) {
            case 0xCA: return Command::SmsId;
            case 0xC4: return Command::Register;
            case 0xC5: return Command::Heartbeat;
            default: return Command::Unknown;
        }
    }
    if (netFn == NETFN_APP && cmd == 0x59 && at(frame, 5) == 0x80 && at(frame, 6) == 0xCD) return Command::HttpsV3;
    if (netFn == NETFN_TRANSPORT && cmd == 0x02) return Command::GetLanConfig;
    if (netFn == NETFN_TRANSPORT && cmd == 0x01) return Command::SetLanConfig;
    if (netFn == NETFN_OEM_ANSWER && cmd == 0x94) return Command::TokenAnswer;
    if (netFn != NETFN_OEM) return Command::Unknown;
    if (cmd == 0x90) {
        // Two queries share command 0x90 and differ by these four bytes. As at() gives zero past
        // the end, a seven-byte frame ending in 59 12 counts as the board query as well.
        if (at(frame, 5) == 0x59 && at(frame, 6) == 0x12 && at(frame, 7) == 0x00 && at(frame, 8) == 0x00)
            return Command::BoardQuery;
        return Command::BmcVersion;
    }
    if (cmd == 0x94 && at(frame, 8) == 0x39) return Command::TokenRequest;
    if (cmd == 0x94 && at(frame, 8) == 0x3A) return Command::PortMapping;
    if (cmd == 0x93) {
        switch (at(frame, 8)) {
            case 0x36: return Command::HttpsV2;
            case 0x52: return Command::ModeQuery;
            case 0x51: return Command::ModeSet;
            case 0x35:
                // Start and stop differ only in byte 24, so a frame that ends before it would
                // otherwise pass for a stop.
                if (frame.size() < 25) return Command::Unknown;
                return frame[24] == 0x01 ? Command::LightStart : Command::LightStop;
            case 0x40:
                // 40 08 is the product information, not a label query.
                if (at(frame, 9) != 0x02 || frame.size() < 11) return Command::Unknown;
                // The zero here is a real selector, which is why the size was checked above: a
                // truncated frame must not turn into a LitLabel query.
                if (frame[10] == 0x00) return Command::LitLabel;
                if (frame[10] == 0x04) return Command::LitList;
                if (frame[10] == 0x03) return Command::LabelByAddress;
                return Command::Unknown;
            case 0x60:
                if (at(frame, 9) == 0x08) return Command::MeshBladeNum;
                if (at(frame, 9) == 0x07) return Command::MeshLinkStatus;
                return Command::Unknown;
            default: return Command::Unknown;
        }
    }
    if (cmd == 0x91 && at(frame, 8) == 0x20 && at(frame, 9) == 0x01) return Command::MeshSlotId;
    if (cmd == 0x92 && at(frame, 8) == 0x25) return Command::UsbPartition;
    if (cmd == 0x92 && frame.size() >= 12 && frame[8] == 0x0A && frame[9] == 0x00 && frame[10] == 0x2A) {
        switch (frame[11]) {
            case 0x00: return Command::LabelFilePrepare;
            case 0x01: return Command::LabelFileRead;
            case 0x03: return Command::LabelFileFinish;
            default: return Command::Unknown;
        }
    }
    return Command::Unknown;
}

bool LedSource::lit() const {
    std::ifstream in(path, std::ios::binary);
    if (kind == Kind::None || !in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    switch (kind) {
        case Kind::StorelibState: {
            // Parsing without exceptions yields a discarded value for broken or half-written JSON.
            // That value is not an object, so the LED reads as off.
            const Value leds = Value::parse(content, nullptr, false);
            if (!leds.is_object() || !leds.contains(key) || !leds[key].is_object()) return false;
            return leds[key].value("on", false);
        }
        case Kind::ArcconfCalls: {
            // The stand-in logs each call's arguments joined by blanks:
            // "identify <controller> device <channel> <device> start".
            std::istringstream parts(key);
            // The first word of the key is the controller and the rest keeps its leading blank. A
            // key of "1 0 5" gives "1" and " 0 5", hence the prefix "identify 1 device 0 5".
            std::string controller, address;
            parts >> controller;
            std::getline(parts, address);
            const std::string prefix = "identify " + controller + " device" + address;
            // The log is replayed from the top, so the last matching start or stop decides. A
            // drive that was never mentioned stays off.
            bool on = false;
            std::istringstream lines(content);
            for (std::string line; std::getline(lines, line);) {
                if (line == prefix + " start") on = true;
                else if (line == prefix + " stop") on = false;
            }
            return on;
        }
        case Kind::EmMessage: {
            // Trailing blanks and newlines are dropped before the comparison, since a value
            // written by a shell's echo ends in a newline. A file of nothing else becomes the
            // empty string and reads as off.
            const auto end = content.find_last_not_of(" \n");
            return content.substr(0, end == std::string::npos ? 0 : end + 1) == "524288";
        }
        case Kind::None: break;
    }
    return false;
}

// Labels come in slot order, which LitLabel relies on when it reports the first one. Each call
// reads the LED files of the slots again.
std::vector<std::string> FrontPanel::litLabels() const {
    std::vector<std::string> labels;
    for (const auto& slot : slots)
        if (slot.led.lit()) labels.push_back(slot.label);
    return labels;
}

// Returns a bound, listening, non-blocking socket that the caller must close; the socket file is
// the caller's to remove too. Every failure is thrown as a runtime_error, with no descriptor left
// open.
int listenSeqpacket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused as well, because the copy below includes the
    // terminating zero.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Only a stale socket of an earlier run is removed, never another file.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error("not a socket: " + path);
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        // Taken before the close, which may overwrite errno.
        const std::string error = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("bind " + path + ": " + error);
    }
    return fd;
}

// Upper-case pairs parted by blanks, as in "01 04 1C"; an empty frame gives an empty string.
std::string BmcSimulator::hex(const Frame& frame) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < frame.size(); ++i) {
        if (i) text += ' ';
        text += digits[frame[i] >> 4];
        text += digits[frame[i] & 0xF];
    }
    return text;
}

BmcSimulator::BmcSimulator(std::string socketPath, BmcState state)
    : socketPath_(std::move(socketPath)), state_(std::move(state)) {
    // The eventfd lives as long as the object, not as long as one start/stop round, so wake() has
    // a valid descriptor even while nothing is being served. Non-blocking mode keeps the loop's
    // read from hanging.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

BmcSimulator::~BmcSimulator() {
    stop();
    ::close(wakeFd_);
}

// Does nothing when already running. The socket listens before the thread exists, so a client can
// connect as soon as this returns, and a failure to bind is thrown to the caller with no thread
// started.
void BmcSimulator::start() {
    if (thread_.joinable()) return;
    listenFd_ = listenSeqpacket(socketPath_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this] { serve(); });
}

// Safe to repeat, as the destructor does after an explicit stop. It must not be called from an
// observer: that runs on the serving thread, which cannot join itself.
void BmcSimulator::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The flag is set before the wake-up, since the loop may be in a poll without a timeout and
    // looks at the flag only at the top of a pass.
    wake();
    thread_.join();
    // connFd_ belongs to the serving thread, so it may be touched here only after the join.
    closeConnection();
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(socketPath_.c_str());
}

// An eventfd adds up its writes and one read clears the sum, so several wake-ups before the loop
// gets round to it cost a single pass.
void BmcSimulator::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
}

// Only asks for the drop; the serving thread closes the descriptor, which it may be polling or
// reading. Called from an observer it would block that very thread until the time limit runs out.
void BmcSimulator::dropConnection() {
    {
        std::lock_guard lock(mutex_);
        dropRequested_ = true;
    }
    wake();
    // Returns once the link is down, so a test can act on it right away.
    std::unique_lock lock(mutex_);
    // The loop clears the flag after closing the link, so a cleared flag means the link is down.
    // The limit lets the caller go on when no thread is serving.
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return !dropRequested_; });
}

bool BmcSimulator::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

int BmcSimulator::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

// Needs both enough opens in total and a link that is up at this moment; a client that connected
// and left again does not satisfy it.
bool BmcSimulator::waitForConnections(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connections_ >= count && connected_; });
}

// A copy taken under the mutex, so it stays consistent while the server goes on; changing it does
// not affect the simulator. Changes go through updateState.
BmcState BmcSimulator::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// The callback runs with the mutex held. Answers are built under the same mutex, so a frame sees a
// change of several fields either whole or not at all. The callback must not call members that
// take the mutex themselves.
void BmcSimulator::updateState(const std::function<void(BmcState&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
}

// Rules are kept in the order given, and handleFrame uses the first one for the command that still
// has uses left. Rules for one command thus take effect one after another.
void BmcSimulator::script(Command command, Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    script_.emplace_back(command, std::move(behaviour));
}

void BmcSimulator::clearScript() {
    std::lock_guard lock(mutex_);
    script_.clear();
}

// Returns an empty string on success, else the reason. The rules are parsed into a separate list
// first, so an error in the third rule does not leave the first two installed. Accepted rules are
// added behind those already present.
std::string BmcSimulator::scriptFromJson(const Value& rules) {
    if (!rules.is_array()) return "the script is not a list";
    std::vector<std::pair<Command, Behaviour>> parsed;
    for (const auto& rule : rules) {
        if (!rule.is_object()) return "a rule is not an object";
        const auto name = rule.value("command", std::string());
        const auto command = commandByName(name);
        if (!command) return "unknown command: " + name;
        const auto action = rule.value("action", std::string("answer"));
        Behaviour b;
        if (action == "answer") b = Behaviour::answer();
        else if (action == "fail") b = Behaviour::fail();
        else if (action == "garbage") b = Behaviour::garbage();
        else if (action == "silence") b = Behaviour::silence();
        else if (action == "offline") b = Behaviour::offline();
        else if (action == "close") b = Behaviour::close();
        else if (action == "raw") b.kind = Behaviour::Kind::Raw;
        else return "unknown action: " + action;
        const auto code = rule.find("code");
        // The code takes effect in a "fail" rule; the other kinds accept it but answerFor does not
        // use it.
        if (code != rule.end()) {
            if (!code->is_number_unsigned() || *code > 255) return "code is not a byte";
            b.completionCode = code->get<uint8_t>();
        }
        const auto delay = rule.find("delayMs");
        if (delay != rule.end()) {
            if (!delay->is_number_unsigned()) return "delayMs is not a number";
            b.delay = std::chrono::milliseconds(delay->get<uint64_t>());
        }
        const auto times = rule.find("times");
        if (times != rule.end()) {
            // Negative numbers are let through because they mean a rule that does not run out. A
            // zero makes a rule that is never chosen.
            if (!times->is_number_integer()) return "times is not a number";
            b.times = times->get<int>();
        }
        const auto bytes = rule.find("bytes");
        if (bytes != rule.end()) {
            if (!bytes->is_array()) return "bytes is not a list";
            for (const auto& v : *bytes) {
                if (!v.is_number_unsigned() || v > 255) return "bytes holds a value that is not a byte";
                b.raw.push_back(v.get<uint8_t>());
            }
        }
        // A raw answer has the request's sequence number put into byte 3, so that byte must exist.
        if (b.kind == Behaviour::Kind::Raw && b.raw.size() < 4) return "a raw answer needs at least 4 bytes";
        parsed.emplace_back(*command, std::move(b));
    }
    std::lock_guard lock(mutex_);
    for (auto& rule : parsed) script_.push_back(std::move(rule));
    return {};
}

void BmcSimulator::sendRaw(Frame frame) { schedule(std::move(frame), std::chrono::milliseconds(0)); }

// Sends the BMC's own token request and returns its sequence number, to be handed to
// waitForTokenAnswer. A chosen number leaves the automatic counter alone; that one runs from 0 to
// 63 and starts over.
uint8_t BmcSimulator::requestAgentToken(std::optional<uint8_t> chosen) {
    Frame frame;
    uint8_t seq;
    {
        std::lock_guard lock(mutex_);
        seq = chosen ? *chosen : nextSeq_;
        if (!chosen) nextSeq_ = static_cast<uint8_t>((nextSeq_ + 1) % 64);
        // Marked as pending before the frame goes out, so a quick answer cannot arrive ahead of
        // its entry. The earlier result under the same number is erased, or waitForTokenAnswer
        // would return it at once.
        pendingTokenRequests_[seq] = true;
        tokenChecks_.erase(seq);
        frame = {0x01, 0x00, static_cast<uint8_t>(NETFN_OEM << 2), seq, 0x94};
        append(frame, state_.vendorId);
        frame.push_back(0x39);
        frame.push_back(0x04);
        frame.push_back(0x01);
    }
    // Sent outside the block above because schedule() takes the mutex itself.
    sendRaw(finish(std::move(frame)));
    return seq;
}

// Returns the check made by handleFrame, whether it passed or not, or nothing on timeout. The
// result stays stored, so a second call with the same number returns it without waiting.
std::optional<TokenCheck> BmcSimulator::waitForTokenAnswer(uint8_t seq, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return tokenChecks_.count(seq) != 0; })) return std::nullopt;
    return tokenChecks_.at(seq);
}

std::vector<ReceivedFrame> BmcSimulator::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<ReceivedFrame> BmcSimulator::received(Command command) const {
    std::lock_guard lock(mutex_);
    std::vector<ReceivedFrame> matching;
    for (const auto& frame : received_)
        if (frame.command == command) matching.push_back(frame);
    return matching;
}

void BmcSimulator::clearReceived() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

std::optional<ReceivedFrame> BmcSimulator::waitFor(const std::function<bool(const ReceivedFrame&)>& accept,
                                                   std::chrono::milliseconds timeout, size_t from) const {
    std::unique_lock lock(mutex_);
    return waitForRecord(lock, changed_, received_, accept, timeout, from);
}

std::optional<ReceivedFrame> BmcSimulator::waitFor(Command command, std::chrono::milliseconds timeout,
                                                   size_t from) const {
    return waitFor([command](const ReceivedFrame& f) { return f.command == command; }, timeout, from);
}

// The loop works on a copy of the observer taken under the mutex, so a call already under way may
// still reach the old one after this returns.
void BmcSimulator::setObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void BmcSimulator::schedule(Frame frame, std::chrono::milliseconds delay) {
    {
        std::lock_guard lock(mutex_);
        // The frame is tied to the connection of this moment. If the agent reopens the device
        // before the delay ends, the number no longer matches and the loop discards the frame, so
        // a new user does not receive an answer meant for the old one.
        outbox_.emplace(std::chrono::steady_clock::now() + delay, Outgoing{std::move(frame), connections_});
    }
    wake();
}

// Each pass waits for a wake-up, a new open, a frame or the next due time, then handles a drop, an
// open, a read and the due frames in that order. The descriptors of the connection are used
// without a lock because this thread alone handles them while it runs.
void BmcSimulator::serve() {
    while (true) {
        // With an empty outbox poll waits without limit; schedule() wakes it so that the timeout
        // is worked out again.
        int timeoutMs = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (!outbox_.empty()) {
                const auto wait = outbox_.begin()->first - std::chrono::steady_clock::now();
                // Rounded up, because a remainder of 0.4 ms cut down to 0 would make the loop spin
                // until the frame is due. An overdue frame gives a negative wait, which becomes 0.
                timeoutMs = std::max<int>(
                    0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
            }
        }
        pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {connFd_, POLLIN, 0}};
        // The connection's entry is last, so without a connection it is left out by passing two
        // entries instead of three.
        const int n = ::poll(fds, connFd_ >= 0 ? 3 : 2, timeoutMs);
        // An interrupted poll goes on with n below zero, so the checks of n below skip the revents
        // and only a drop or due frames are handled.
        if (n < 0 && errno != EINTR) return;
        if (n > 0 && fds[0].revents) {
            uint64_t count;
            [[maybe_unused]] auto r = ::read(wakeFd_, &count, sizeof count);
        }
        bool drop = false;
        {
            std::lock_guard lock(mutex_);
            drop = dropRequested_;
        }
        if (drop) {
            // Done before the accept, so the drop hits the present link and not one that is opened
            // in the same pass. The flag is cleared afterwards, as dropConnection waits for that.
            closeConnection();
            {
                std::lock_guard lock(mutex_);
                dropRequested_ = false;
            }
            changed_.notify_all();
        }
        if (n > 0 && fds[1].revents) acceptConnection();
        // When the accept just above replaced the connection, these revents still belong to the
        // old one. The read then finds nothing on the new descriptor and returns, because it does
        // not wait.
        if (n > 0 && connFd_ >= 0 && fds[2].revents) readConnection();

        // Send what is due, to the connection it was meant for.
        std::vector<Frame> due;
        Observer observer;
        {
            std::lock_guard lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            // Due frames are taken out under the mutex but sent after it is released, so a slow
            // send or an observer does not block the test threads. Frames for a closed or replaced
            // connection are dropped here.
            while (!outbox_.empty() && outbox_.begin()->first <= now) {
                auto node = outbox_.extract(outbox_.begin());
                if (node.mapped().connection == connections_ && connected_) due.push_back(std::move(node.mapped().frame));
            }
            observer = observer_;
        }
        for (const auto& frame : due) {
            if (connFd_ < 0) break;
            ::send(connFd_, frame.data(), frame.size(), MSG_NOSIGNAL);
            if (observer) observer(frame, true);
        }
    }
}

void BmcSimulator::acceptConnection() {
    // The listening socket is non-blocking, so an open that was given up between poll and accept
    // ends in an error return instead of a hang.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The device has one user at a time: a new open replaces the old one.
    closeConnection();
    connFd_ = fd;
    {
        std::lock_guard lock(mutex_);
        // The count names the connection in records and in the outbox. It keeps rising over a stop
        // and start, so a frame left from an earlier round cannot match a later connection.
        ++connections_;
        connected_ = true;
    }
    changed_.notify_all();
}

void BmcSimulator::closeConnection() {
    if (connFd_ < 0) return;
    // Marked first, so whoever sees the link go down also sees it reported.
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
    }
    ::close(connFd_);
    connFd_ = -1;
    changed_.notify_all();
}

void BmcSimulator::readConnection() {
    // A seqpacket read returns one packet, hence one frame; what exceeds 4096 bytes of it would be
    // cut off by the kernel.
    uint8_t buffer[4096];
    const ssize_t n = ::recv(connFd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Zero means that the agent closed the device; errors other than the two above end the link as
    // well.
    if (n <= 0) {
        closeConnection();
        return;
    }
    // handleFrame collects what the observer should see while it holds the mutex, and the calls
    // are made here without it, so an observer may query the simulator.
    std::vector<std::pair<Frame, bool>> observed;
    handleFrame(Frame(buffer, buffer + n), observed);
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (observer)
        for (const auto& [frame, sent] : observed) observer(frame, sent);
    // Wakes those waiting for a frame or a token check, both recorded by handleFrame. It comes
    // after the observer calls.
    changed_.notify_all();
}

// Records the frame, then either checks it as a token answer or finds its behaviour and schedules
// the reply. All of this happens in one hold of the mutex, so the record, the script's counters
// and the state move together; closing and scheduling wait until it is released.
void BmcSimulator::handleFrame(Frame frame, std::vector<std::pair<Frame, bool>>& observed) {
    const Command command = classify(frame);
    std::optional<Frame> answer;
    std::chrono::milliseconds delay{0};
    bool close = false;
    {
        std::lock_guard lock(mutex_);
        // Recorded before anything is decided, so frames that get silence, a hang-up or an error
        // also show up in received().
        received_.push_back({frame, command, std::chrono::steady_clock::now(), connections_});
        observed.emplace_back(frame, false);
        if (command == Command::TokenAnswer) {
            // The agent's answer to our own request: checked, never answered.
            TokenCheck check;
            check.seq = at(frame, 3);
            check.frame = frame;
            // The token is the 32 bytes from 9 to 40, kept as 64 hex digits. It is filled in
            // before the checks, so a rejected answer can still be inspected.
            check.token = hexText(frame, 9, TOKEN_ANSWER_LEN);
            // The first failed check names the problem. The size is tested before the fixed
            // indexes below, which rely on it. The length byte is expected to be 41 here, the
            // whole frame, not the 39 that finish() would write.
            if (!pendingTokenRequests_.count(check.seq)) check.problem = "no token request with this sequence number";
            else if (frame.size() != TOKEN_ANSWER_LEN) check.problem = "the answer is not 41 bytes long";
            else if (frame[0] != 0x01 || frame[1] != TOKEN_ANSWER_LEN) check.problem = "wrong head or length byte";
            else if (frame[2] != (NETFN_OEM_ANSWER << 2)) check.problem = "wrong network function";
            else if (frame[5] != 0) check.problem = "non-zero completion code";
            else if (frame[6] != state_.vendorId[0] || frame[7] != state_.vendorId[1] || frame[8] != state_.vendorId[2])
                check.problem = "wrong manufacturer id";
            check.valid = check.problem.empty();
            // A request is used up by its first answer, right or wrong; a second answer with that
            // number is reported as unrequested.
            pendingTokenRequests_.erase(check.seq);
            tokenChecks_[check.seq] = std::move(check);
            return;
        }
        // With no matching rule the default Behaviour stays in force.
        Behaviour behaviour;
        for (auto it = script_.begin(); it != script_.end(); ++it) {
            if (it->first != command || it->second.times == 0) continue;
            // Copied before the count goes down, since the erase below destroys the rule. With
            // times 2 and then a second rule for the same command, frames one and two use the
            // first rule and frame three the second.
            behaviour = it->second;
            if (it->second.times > 0 && --it->second.times == 0) script_.erase(it);
            break;
        }
        delay = behaviour.delay;
        close = behaviour.kind == Behaviour::Kind::Close;
        if (!close) answer = answerFor(frame, command, behaviour);
    }
    if (close) {
        // A close takes effect at once; the rule's delay is not applied to it.
        closeConnection();
        return;
    }
    if (answer) schedule(std::move(*answer), delay);
}

// Runs with mutex_ held by handleFrame, because it reads and changes state_. Frames under five
// bytes have no complete head to answer and get nothing.
std::optional<Frame> BmcSimulator::answerFor(const Frame& request, Command command, const Behaviour& behaviour) {
    if (request.size() < 5) return std::nullopt;
    switch (behaviour.kind) {
        case Behaviour::Kind::Silence:
        case Behaviour::Kind::Close: return std::nullopt;
        // Fails without reaching answerFromState, so a refused Register or ModeSet leaves the
        // state as it was.
        case Behaviour::Kind::Fail: return finish(answerHead(request, behaviour.completionCode));
        case Behaviour::Kind::Garbage: {
            // The head and length byte are well formed and the code reports success; only the body
            // is wrong, which exercises the agent's parsing of the data itself.
            Frame frame = answerHead(request, 0x00);
            for (uint8_t b : {0xDE, 0xAD}) frame.push_back(b);
            return finish(std::move(frame));
        }
        case Behaviour::Kind::Raw: {
            Frame frame = behaviour.raw;
            // The agent's sequence number is the one thing filled in. finish() is not called, so a
            // wrong length byte in the script goes out as written.
            if (frame.size() > 3) frame[3] = request[3];
            return frame;
        }
        case Behaviour::Kind::Offline:
            // Only the heartbeat differs: its last byte is 1 whatever agentOffline says. Other
            // commands fall through to the normal answer.
            if (command == Command::Heartbeat) {
                ++state_.heartbeatCount;
                Frame frame = answerHead(request, 0x00);
                frame.push_back(state_.bmcState);
                frame.push_back(1);
                return finish(std::move(frame));
            }
            break;
        case Behaviour::Kind::Answer: break;
    }
    return answerFromState(request, command);
}

// Builds the answer and applies the request's effect on the state in one step. The frame starts as
// a successful head of six bytes; a case either appends its body or returns a bare head with an
// error code.
Frame BmcSimulator::answerFromState(const Frame& request, Command command) {
    BmcState& s = state_;
    // The version and board queries are exempt, as their requests have other data where the
    // manufacturer id would be.
    const bool oem =
        (request[2] >> 2) == NETFN_OEM && command != Command::BmcVersion && command != Command::BoardQuery;
    // An OEM request with another manufacturer id than this BMC's is unknown
    // to it.
    if (oem && !hasVendor(request, s.vendorId)) return finish(answerHead(request, 0xC1));
    Frame frame = answerHead(request, 0x00);
    switch (command) {
        case Command::GetDeviceId:
            for (uint8_t b : {s.deviceId, s.deviceRevision, uint8_t{0x05}, uint8_t{0x10}, uint8_t{0x02}, uint8_t{0xBF}})
                frame.push_back(b);
            append(frame, s.vendorId);
            // Low byte first, so 0x1234 goes out as 34 12. The ports further down go the other way
            // round.
            frame.push_back(static_cast<uint8_t>(s.productId & 0xFF));
            frame.push_back(static_cast<uint8_t>(s.productId >> 8));
            break;
        case Command::BmcVersion:
            frame.push_back(0x08);
            frame.insert(frame.end(), s.version.begin(), s.version.end());
            frame.push_back(0x00);
            break;
        case Command::BoardQuery:
            for (uint8_t b : {static_cast<uint8_t>(s.ravolBoard ? 0x02 : 0x01), uint8_t{0x0D}, uint8_t{0xFA}, uint8_t{0x00}})
                frame.push_back(b);
            break;
        case Command::TokenRequest:
            append(frame, s.vendorId);
            // A token shorter than 32 bytes is filled up with zeros to the fixed 41 bytes of the
            // answer.
            frame.insert(frame.end(), s.bmcToken.begin(), s.bmcToken.end());
            while (frame.size() < TOKEN_ANSWER_LEN) frame.push_back(0x00);
            break;
        case Command::SmsId:
            frame.push_back(0x01);
            frame.insert(frame.end(), s.smsId.begin(), s.smsId.end());
            frame.push_back(0x00);
            break;
        case Command::Register: {
            // Byte 10 chooses between registering and signing off. Signing off keeps the last
            // address, port and flags in the state, and both get the same answer with the BMC's
            // own address.
            if (at(request, 10) == 1) {
                s.registered = true;
                ++s.registerCount;
                s.registerFlags = at(request, 11);
                for (size_t i = 0; i < 16; ++i) s.agentAddress[i] = at(request, 12 + i);
                // High byte first: 20 FB is port 8443.
                s.agentPort = static_cast<uint16_t>(at(request, 28) << 8 | at(request, 29));
                if (s.bmcState == 0) s.bmcState = 1;  // the BMC now knows the agent
            } else {
                s.registered = false;
                ++s.unregisterCount;
            }
            frame.push_back(s.swId);
            frame.push_back(s.bmcIpv6 ? 1 : 0);
            frame.insert(frame.end(), s.bmcAddress.begin(), s.bmcAddress.end());
            frame.push_back(static_cast<uint8_t>(s.bmcPort >> 8));
            frame.push_back(static_cast<uint8_t>(s.bmcPort & 0xFF));
            break;
        }
        case Command::Heartbeat:
            ++s.heartbeatCount;
            frame.push_back(s.bmcState);
            frame.push_back(s.agentOffline);
            break;
        case Command::HttpsV2:
            append(frame, s.vendorId);
            // This version reports missing HTTPS support in the body and keeps the completion code
            // at success; HttpsV3 reports it in the completion code.
            frame.push_back(s.httpsSupported ? 0x00 : 0x01);
            for (int i = 0; i < 5; ++i) frame.push_back(i == 0 ? 0x01 : 0x00);
            break;
        case Command::HttpsV3:
            if (!s.httpsSupported) frame[5] = 0xD5;
            break;
        case Command::ModeQuery:
            // Without the character device the BMC refuses both mode commands in the way it
            // refuses a command it does not know.
            if (!s.cdevSupported) return finish(answerHead(request, 0xC1));
            append(frame, s.vendorId);
            frame.push_back(s.networkMode);
            break;
        case Command::ModeSet:
            if (!s.cdevSupported) return finish(answerHead(request, 0xC1));
            s.networkMode = at(request, 9);
            append(frame, s.vendorId);
            break;
        case Command::MeshSlotId:
            append(frame, s.vendorId);
            frame.push_back(s.meshSlotId);
            break;
        case Command::MeshBladeNum:
            append(frame, s.vendorId);
            frame.push_back(s.meshBladeFours);
            break;
        case Command::MeshLinkStatus:
            // The whole request is kept, so a test can check the bytes that the agent reported.
            s.meshReports.push_back(request);
            append(frame, s.vendorId);
            frame.push_back(s.meshReportVerdict);
            break;
        case Command::UsbPartition:
            append(frame, s.vendorId);
            frame.push_back(0x00);
            // Selector 03 resets the state and is answered without a state byte; the other
            // selectors read it, so their answer is one byte longer.
            if (at(request, 9) == 0x03) {
                s.usbState = 0;
            } else {
                frame.push_back(s.usbState);
            }
            break;
        case Command::GetLanConfig: {
            // The key is the pair of bytes 5 and 6, the same as in SetLanConfig, so a value set
            // there is what the next query returns.
            const auto param = s.lan.find({at(request, 5), at(request, 6)});
            if (param == s.lan.end()) return finish(answerHead(request, 0x80));  // parameter not supported
            frame.push_back(0x11);  // parameter revision
            frame.insert(frame.end(), param->second.begin(), param->second.end());
            break;
        }
        case Command::SetLanConfig:
            // Two key bytes and four value bytes end at index 10, which makes 11 the smallest size
            // that can be indexed directly.
            if (request.size() < 11) return finish(answerHead(request, 0xC7));  // request data length invalid
            s.lan[{request[5], request[6]}] = {request[7], request[8], request[9], request[10]};
            break;
        case Command::PortMapping: {
            // The highest byte read is index 48, the low half of the port, so the direct indexes
            // below need 49 bytes.
            if (request.size() < 49) return finish(answerHead(request, 0xC7));  // request data length invalid
            // The destination: family byte 30, address from byte 31, port in 47-48.
            const size_t length = request[30] == 1 ? 16 : 4;
            std::string key;
            for (size_t i = 0; i < length; ++i) key += std::to_string(request[31 + i]) + ".";
            const uint16_t destinationPort = static_cast<uint16_t>(request[47] << 8 | request[48]);
            key += ":" + std::to_string(destinationPort);
            uint16_t mapped = 0;
            if (request[9] == 1) {
                const auto known = s.portMappings.find(key);
                if (known != s.portMappings.end()) {
                    // Asking again for the same destination returns the port already given,
                    // without a second entry.
                    mapped = known->second;
                } else {
                    // The search starts at the base and skips ports in use: with base 9000 and
                    // both 9000 and 9001 taken, the result is 9002.
                    mapped = s.mappingPortBase;
                    while (s.relayPorts.count(mapped) != 0) ++mapped;
                    s.portMappings[key] = mapped;
                    // The two maps must stay in step: portMappings finds the port by destination,
                    // relayPorts makes the relay end accept connections on it and carry them to
                    // the destination port.
                    s.relayPorts[mapped] = RelayPort{RelayPort::Answer::Accept, {}, destinationPort, false};
                }
            } else {
                const auto known = s.portMappings.find(key);
                if (known != s.portMappings.end()) {
                    // The relay port goes first, because its number is read from the mapping that
                    // the next line erases.
                    s.relayPorts.erase(known->second);
                    s.portMappings.erase(known);
                }
            }
            // The answer speaks the agent's family (as it registered, else as
            // this request gives it), which the agent checks; an IPv4 BMC
            // names its address to an IPv6 agent in the IPv4-mapped form.
            const bool agentIpv6 = s.registered ? (s.registerFlags & 0x01) != 0 : request[11] == 1;
            std::array<uint8_t, 16> address = s.bmcAddress;
            if (agentIpv6 && !s.bmcIpv6)
                address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, s.bmcAddress[0], s.bmcAddress[1], s.bmcAddress[2],
                           s.bmcAddress[3]};
            append(frame, s.vendorId);
            frame.push_back(agentIpv6 ? 1 : 0);
            // After a removal mapped is 0, and the answer keeps its length with 16 zero bytes for
            // the address and a zero port.
            if (mapped != 0) frame.insert(frame.end(), address.begin(), address.end());
            else frame.resize(frame.size() + 16, 0);
            frame.push_back(static_cast<uint8_t>(mapped >> 8));
            frame.push_back(static_cast<uint8_t>(mapped & 0xFF));
            break;
        }
        case Command::LightStart:
        case Command::LightStop:
            frame[5] = command == Command::LightStart ? s.frontPanel.startCode : 0x00;
            // The state changes only on success, so a start refused through startCode leaves the
            // panel as it was. The manufacturer id follows in either case.
            if (frame[5] == 0x00) s.frontPanel.lighting = command == Command::LightStart;
            append(frame, s.vendorId);
            break;
        case Command::LitLabel: {
            append(frame, s.vendorId);
            const auto lit = s.frontPanel.litLabels();
            // With nothing lit the label is empty and just the closing zero is sent, still as a
            // success.
            if (!lit.empty()) frame.insert(frame.end(), lit.front().begin(), lit.front().end());
            frame.push_back(0x00);
            break;
        }
        case Command::LitList: {
            append(frame, s.vendorId);
            const auto lit = s.frontPanel.litLabels();
            // The count is sent twice, then each label behind its length. Labels "A1" and "B2"
            // give 02 02 02 41 31 02 42 32.
            frame.push_back(static_cast<uint8_t>(lit.size()));
            frame.push_back(static_cast<uint8_t>(lit.size()));
            for (const auto& label : lit) {
                frame.push_back(static_cast<uint8_t>(label.size()));
                frame.insert(frame.end(), label.begin(), label.end());
            }
            break;
        }
        case Command::LabelByAddress: {
            const size_t n = at(request, 11);
            // Byte 11 announces the address length and the address starts at byte 12, so a length
            // of 5 needs 17 bytes. The check keeps the iterators below within the request.
            if (request.size() < 12 + n) return finish(answerHead(request, 0xC7));  // request data length invalid
            const std::string address(request.begin() + 12, request.begin() + 12 + static_cast<long>(n));
            append(frame, s.vendorId);
            for (const auto& slot : s.frontPanel.slots) {
                // Slots without an address are skipped, or a query of length zero would match the
                // first of them. An unknown address gives an empty label, not an error.
                if (!slot.address.empty() && slot.address == address) {
                    frame.insert(frame.end(), slot.label.begin(), slot.label.end());
                    break;
                }
            }
            frame.push_back(0x00);
            break;
        }
        case Command::LabelFilePrepare:
        case Command::LabelFileFinish:
            append(frame, s.vendorId);
            // Only a prepare can report 01, while the file is not ready; the finish command is
            // always answered with 00.
            frame.push_back(command == Command::LabelFilePrepare && !s.frontPanel.labelFileReady ? 0x01 : 0x00);
            break;
        case Command::LabelFileRead: {
            if (request.size() < 17) return finish(answerHead(request, 0xC7));
            // The offset is four bytes, low byte first: 90 01 00 00 is 400.
            const size_t offset = static_cast<size_t>(request[12]) | static_cast<size_t>(request[13]) << 8 |
                                  static_cast<size_t>(request[14]) << 16 | static_cast<size_t>(request[15]) << 24;
            const std::string& file = s.frontPanel.labelFile;
            // An offset past the end is moved to the end, which keeps the range valid and gives an
            // empty last block. For a file of 500 bytes, offset 400 and count 200 give bytes 400
            // to 499 with the last-block flag set.
            const size_t from = std::min(offset, file.size());
            const size_t to = std::min(file.size(), from + request[16]);
            append(frame, s.vendorId);
            // With labelFileNeverLast the flag stays 00 even at the end, so a test can see how the
            // agent copes with a file that does not finish.
            frame.push_back(to >= file.size() && !s.frontPanel.labelFileNeverLast ? 0x01 : 0x00);
            frame.insert(frame.end(), file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(to));
            frame.push_back(0x00);  // the byte after the data, which the agent drops
            break;
        }
        // handleFrame deals with token answers before it looks for a reply, so this label mainly
        // keeps the switch complete.
        case Command::TokenAnswer:
        case Command::Unknown: return finish(answerHead(request, 0xC1));  // invalid command
    }
    return finish(std::move(frame));
}

}  // namespace kelo::sim
