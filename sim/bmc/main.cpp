// kelo-bmc-sim: the BMC simulator as a program, for local runs of the agent.
// It serves the host-link IPMI socket (and, when asked, the BMC's Redfish
// side on 127.0.0.1) until SIGINT or SIGTERM and prints every frame it
// receives ("<") and sends (">") as hexadecimal bytes, and each new agent
// token it fetched.
#include "sim/bmc/BmcRedfish.h"
#include "sim/bmc/BmcSimulator.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Only prints. Each caller ends the program itself with status 2, so a new call needs its own exit
// as well.
void usage() {
    std::cerr << "usage: kelo-bmc-sim --socket PATH [options]\n"
                 "  --vendor-id B0,B1,B2     manufacturer id, least significant byte first (hex)\n"
                 "  --version TEXT           BMC version text (5.x.y.z is third generation)\n"
                 "  --sms-id TEXT            plug-in path handed out (default /Sms/1)\n"
                 "  --bmc-token TEXT         the BMC's session token\n"
                 "  --mode veth|cdev         the BMC's network mode\n"
                 "  --no-cdev                the BMC knows no cdev mode\n"
                 "  --no-https               the BMC's probes answer HTTP only\n"
                 "  --ravol-board            the board query names the older board variant\n"
                 "  --token-request-every S  send the BMC's token request every S seconds\n"
                 "  --redfish-port N         serve the BMC's Redfish side on 127.0.0.1:N (0: a free port)\n"
                 "  --script FILE            JSON list of scripted behaviours\n"
                 "  --quiet                  print nothing but errors\n";
}

// Splits the text at commas and fills id from index 0 in the order written, so "E9,7D,00" gives
// {0xE9, 0x7D, 0x00}. Bytes are stored as they are parsed, so after a false return id may be
// partly overwritten and must not be used.
bool parseVendor(const std::string& text, kelo::sim::VendorId& id) {
    std::stringstream in(text);
    std::string part;
    size_t i = 0;
    while (std::getline(in, part, ',')) {
        // Refuses a fourth part before it could be written past the end of the array.
        if (i >= id.size()) return false;
        std::string_view digits = part;
        // An optional 0x is cut off because from_chars does not accept a prefix in base 16. A bare
        // "0x" is too short to be cut and fails below, where parsing stops at the x.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        // The whole part must be consumed, so "7G" is refused although its 7 parses, and "1FF"
        // (511) is refused as too large for a byte.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 255) return false;
        id[i++] = static_cast<uint8_t>(value);
    }
    // Fewer than three parts fail here.
    return i == id.size();
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath;
    std::string scriptPath;
    kelo::sim::BmcState state;
    int tokenEvery = 0;
    // -1 means that no Redfish side was asked for; 0 is taken already, as the request for a free
    // port.
    int redfishPort = -1;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the option's value and moves i past it, so the loop goes on with the argument
        // after the value. The value is not examined: in "--version --quiet" the version text
        // becomes "--quiet". It has to return a string, so a missing value ends the program from
        // here.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--socket") socketPath = next();
        else if (arg == "--vendor-id") {
            if (!parseVendor(next(), state.vendorId)) {
                std::cerr << "kelo-bmc-sim: --vendor-id needs three hexadecimal bytes\n";
                return 2;
            }
        } else if (arg == "--version") state.version = next();
        else if (arg == "--sms-id") state.smsId = next();
        else if (arg == "--bmc-token") state.bmcToken = next();
        else if (arg == "--mode") {
            const std::string mode = next();
            if (mode != "veth" && mode != "cdev") {
                usage();
                return 2;
            }
            state.networkMode = mode == "cdev" ? 1 : 0;
        } else if (arg == "--no-cdev") state.cdevSupported = false;
        else if (arg == "--no-https") state.httpsSupported = false;
        else if (arg == "--ravol-board") state.ravolBoard = true;
        else if (arg == "--token-request-every") {
            const std::string text = next();
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), tokenEvery);
            // The end check refuses trailing text such as "5s", and the lower bound keeps 0 free
            // to mean that no token requests are sent.
            if (ec != std::errc() || end != text.data() + text.size() || tokenEvery < 1) {
                std::cerr << "kelo-bmc-sim: --token-request-every needs a positive number of seconds\n";
                return 2;
            }
        } else if (arg == "--redfish-port") {
            const std::string text = next();
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), redfishPort);
            // The range check makes the later cast to uint16_t lossless and keeps a typed -1 from
            // passing as the unset value.
            if (ec != std::errc() || end != text.data() + text.size() || redfishPort < 0 || redfishPort > 65535) {
                std::cerr << "kelo-bmc-sim: --redfish-port needs a port number\n";
                return 2;
            }
        } else if (arg == "--script") scriptPath = next();
        else if (arg == "--quiet") quiet = true;
        else {
            usage();
            return 2;
        }
    }
    if (socketPath.empty()) {
        usage();
        return 2;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before any thread is started: new threads inherit the mask, so a stop signal stays
    // pending until sigtimedwait below collects it. A thread with the signal unblocked would let
    // its default action kill the process without the orderly stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        kelo::sim::BmcSimulator simulator(socketPath, state);
        if (!scriptPath.empty()) {
            std::ifstream in(scriptPath);
            std::stringstream text;
            text << in.rdbuf();
            const auto rules = kelo::parseJsonText(text.str());
            const std::string error = rules ? simulator.scriptFromJson(*rules) : "not JSON";
            // The stream is tested only after parsing, so a file that cannot be opened also yields
            // a parse error; the message therefore asks the stream first and reports "cannot
            // read".
            if (!in || !error.empty()) {
                std::cerr << "kelo-bmc-sim: script " << scriptPath << ": " << (in ? error : "cannot read") << "\n";
                return 2;
            }
        }
        if (!quiet) {
            // Set before start so that the first frames are printed too. It runs on the
            // simulator's thread while main prints as well, so each line is built whole and
            // written with one call, and flushed at once for a reader on a pipe.
            simulator.setObserver([](const kelo::sim::Frame& frame, bool sent) {
                const std::string line = std::string(sent ? "> " : "< ") + kelo::sim::BmcSimulator::hex(frame) + "\n";
                std::fputs(line.c_str(), stdout);
                std::fflush(stdout);
            });
        }
        // Declared after the simulator, so it is destroyed first, also when an exception leaves
        // the block; its token callback holds a reference to the simulator.
        std::unique_ptr<kelo::sim::BmcRedfish> redfish;
        if (redfishPort >= 0) {
            kelo::sim::BmcRedfish::Options options;
            options.port = static_cast<uint16_t>(redfishPort);
            options.smsId = state.smsId;
            // Asks the simulator each time it is called, so a token changed in its state is seen,
            // unlike the local state, which was only the starting copy.
            options.bmcToken = [&simulator] { return simulator.state().bmcToken; };
            redfish = std::make_unique<kelo::sim::BmcRedfish>(options);
            redfish->start();
        }
        simulator.start();
        if (!quiet) {
            std::printf("kelo-bmc-sim: serving %s\n", socketPath.c_str());
            if (redfish) std::printf("kelo-bmc-sim: Redfish on https://127.0.0.1:%u\n", unsigned{redfish->port()});
        }
        std::fflush(stdout);
        std::string lastToken;
        while (true) {
            // The timeout doubles as the token timer. Without one, the hour has no effect: the
            // wait runs out and the loop starts it again.
            timespec wait{tokenEvery > 0 ? tokenEvery : 3600, 0};
            const int sig = sigtimedwait(&stopSignals, nullptr, &wait);
            if (sig == SIGINT || sig == SIGTERM) break;
            // Reached when the wait ends without a stop signal. With no agent connected this round
            // is skipped and the next try comes a full interval later.
            if (tokenEvery > 0 && simulator.connected()) {
                const uint8_t seq = simulator.requestAgentToken();
                // Blocks for up to 3 seconds, which adds to the interval: with S = 5, unanswered
                // requests go out about 8 seconds apart. A stop signal arriving meanwhile stays
                // pending and ends the next sigtimedwait at once.
                const auto check = simulator.waitForTokenAnswer(seq, std::chrono::seconds(3));
                if (!check) std::fprintf(stderr, "kelo-bmc-sim: no token answer for seq %u\n", seq);
                else if (!check->valid)
                    std::fprintf(stderr, "kelo-bmc-sim: bad token answer: %s\n", check->problem.c_str());
                else if (!quiet && check->token != lastToken) {
                    // Printed for the one running the agent by hand, who needs it for curl.
                    lastToken = check->token;
                    std::printf("kelo-bmc-sim: agent token %s\n", lastToken.c_str());
                    std::fflush(stdout);
                }
            }
        }
        simulator.stop();
        if (redfish) redfish->stop();
    } catch (const std::exception& e) {
        // Catches what is thrown on the main thread only. Status 1 marks such a failure, 2 a bad
        // command line or script, and 0 a stop by signal.
        std::cerr << "kelo-bmc-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
