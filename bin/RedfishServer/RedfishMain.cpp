/*
 * Brings the Redfish server up in a fixed order and turns each failure into an exit status. main
 * sets up the request channel, loads Kelo.ini into the shared parameters of RedfishGlobals, asks
 * the collector for the network mode, configures the BMC link and then hands over to
 * rfStartServer. That one binds the port, changes to the agent user, loads the templates, queues
 * the route groups and calls the run operation. Later steps read what earlier ones stored, so the
 * order matters. The channel set-up, the process call and the clock can be replaced through a
 * mutex-guarded state.
 */
#include "bin/RedfishServer/RedfishMain.h"

#include "bin/RedfishServer/RedfishChannel.h"
#include "bin/RedfishServer/RedfishChannelClient.h"
#include "bin/RedfishServer/RedfishGlobals.h"
#include "bin/RedfishServer/RedfishURIs.h"
#include "bin/RedfishServer/RfResource.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/https/HttpServerModify.h"
#include "lib/common/foundation/https/HttpsSupport.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/process/LinuxProcess.h"
#include "lib/common/foundation/log/Log.h"

#include <mutex>

namespace kelo {

namespace {

// Replaceable collaborators, guarded by the mutex beside them. An empty function means the
// built-in behaviour; the clock pointer is not owned and is never null, since its setter maps null
// to the real clock.
struct Seams {
    std::mutex mutex;
    RedfishMain::ChannelSetup channelSetup;
    RedfishMain::PlatformProc platformProc;
    Clock* clock = &Clock::real();
};

// A function-local static is built on first use, so a setter may run during the static
// initialisation of another unit. The reference comes back unlocked: callers take the mutex
// themselves.
Seams& seams() {
    static Seams state;
    return state;
}

// The lock covers only the pointer read. Waits therefore run without the mutex, and a replaced
// clock must outlive any wait that uses it.
Clock& clock() {
    std::lock_guard lock(seams().mutex);
    return *seams().clock;
}

log::Logger& logger() { return log::httpLogger(); }

// One failure should give one line: callers print here just before they return nonzero, except
// where bindServer has already reported.
void printStartResult(int64_t code, const std::string& text) {
    log::StdOutLogger::info("[%d, %r]\n", code, text);
}

// The process resource called in the process itself, as the dispatcher
// answers it: a reply object.
Value defaultPlatformProc(const Value& items) {
    LinuxProcess process;
    // Missing items become null values instead of an out-of-range access: ["runAsUser"] alone
    // gives the call word and a null argument.
    const Value call = items.is_array() && !items.empty() ? items[0] : Value();
    const Value first = items.is_array() && items.size() > 1 ? items[1] : Value();
    return CommonMethods::getJsonErrorByArray(process.getAllInfo(call, first));
}

// Copies the function under the lock and calls it after the release, so a slow call blocks no
// setter and a call that itself uses a setter cannot deadlock.
Value callPlatformProc(const Value& items) {
    RedfishMain::PlatformProc proc;
    {
        std::lock_guard lock(seams().mutex);
        proc = seams().platformProc;
    }
    return proc ? proc(items) : defaultPlatformProc(items);
}

// Derives from std::runtime_error so that the std::exception handler in initHttpServerParam
// catches it together with parser errors and puts its text in the reason.
class MissingOption : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws when the section or the key is absent. A key that is present with an empty value passes,
// which is why initHttpServerParam tests the NIC name for emptiness separately.
std::string requiredOption(const ConfigParserAdv& parser, std::string_view key) {
    if (!parser.hasSection(RfConstCommon::SECTION_NAME)) {
        throw MissingOption(kelo::format("No section: %r", RfConstCommon::SECTION_NAME));
    }
    std::optional<std::string> value = parser.get(RfConstCommon::SECTION_NAME, key);
    if (!value) throw MissingOption(kelo::format("No option %r in section: %r", key, RfConstCommon::SECTION_NAME));
    return *value;
}

// Narrows to exactly 32 bits, so that the shift in firstPartAllowed and the inverted masks in
// checkIPConfig have no stray upper bits.
uint32_t binIp(const std::string& text) { return static_cast<uint32_t>(CommonMethods::getBinIP(text)); }

// The first part of a dotted address: 1 to 223, never 127.
bool firstPartAllowed(const std::string& address) {
    // The first part sits in the top byte, so the shift leaves it alone: 0x0A000001 gives 10,
    // which is allowed, while 0x7F000001 gives 127 and is refused.
    const uint32_t first = binIp(address) >> 24;
    return first >= 1 && first <= 223 && first != 127;
}

}  // namespace

// Must be called before main copies the function; an empty function brings back
// RedfishChannelClient::setupProcessChannel.
void RedfishMain::setChannelSetup(ChannelSetup setup) {
    std::lock_guard lock(seams().mutex);
    seams().channelSetup = std::move(setup);
}

// Takes effect at the next callPlatformProc; an empty function brings back the in-process
// LinuxProcess call.
void RedfishMain::setPlatformProc(PlatformProc proc) {
    std::lock_guard lock(seams().mutex);
    seams().platformProc = std::move(proc);
}

// Null restores the real clock. The caller keeps ownership of the object.
void RedfishMain::setClockForTest(Clock* testClock) {
    std::lock_guard lock(seams().mutex);
    seams().clock = testClock ? testClock : &Clock::real();
}

// Collects the settings in a local object and publishes them only once all have been read and the
// NIC name is known, so a parse failure leaves the shared parameters as they were. The reason
// pointer may be null; the text is logged either way.
int RedfishMain::initHttpServerParam(std::string* reason) {
    auto fail = [&](const std::string& text) {
        logger().error("%s", text);
        if (reason) *reason = text;
        return 1;
    };
    HttpServerParams params;
    try {
        std::shared_ptr<ConfigParserAdv> parser = CommonMethods::readConfigValue("config/Kelo.ini");
        if (!parser) throw MissingOption(kelo::format("No section: %r", RfConstCommon::SECTION_NAME));
        // The port is the one setting here that is not demanded: it is read without
        // requiredOption, with DEFAULT_HTTP_PORT as the fallback.
        params.port = CommonMethods::getIntValue(parser->get(RfConstCommon::SECTION_NAME, "Kelo_http_server_port"),
                                                 RedfishGlobals::DEFAULT_HTTP_PORT);
        params.user = requiredOption(*parser, "Kelo_user");
        params.ipAddr = requiredOption(*parser, "Kelo_http_server_ip");
        // Only an IPv4 link needs the BMC address and the two masks. For IPv6 they stay unset, and
        // checkIPConfig returns before it looks at them.
        if (RedfishGlobals::IPFormatChk(params.ipAddr) == 1) {
            params.bmcIpAddr = requiredOption(*parser, "Tarn_ip");
            params.keloNetMask = requiredOption(*parser, "Kelo_netmask");
            params.bmcNetMask = requiredOption(*parser, "Tarn_netmask");
        }
        params.https = HttpsSupport::isHttps(requiredOption(*parser, HttpsSupport::KEY));
        params.nicName = requiredOption(*parser, "Kelo_nic");
    } catch (const std::exception& error) {
        return fail(kelo::format("Failed to parse Kelo.ini file: %s.", error.what()));
    }
    if (params.nicName.empty()) return fail("Failed to get Kelo NIC index.");
    // Has to precede getNetworkType, which reads the shared parameters back, adds the mode and
    // stores them again. In the other order this store would overwrite the mode.
    RedfishGlobals::setServerParams(params);
    if (!getNetworkType()) return fail("Failed to get network type.");
    return 0;
}

// Polls the collector until it answers with a boolean, then records the mode in the shared
// parameters. Ten tries have nine pauses of 2 seconds between them, so a collector that never
// settles costs about 18 seconds plus the calls themselves.
bool RedfishMain::getNetworkType() {
    Value answer;
    for (int attempt = 1; attempt <= NETWORK_TYPE_TRIES; ++attempt) {
        try {
            answer = redfishChannel()->isVethMode();
        } catch (const ChannelFailure& failure) {
            // The failure text takes the place of the answer: it is not a boolean, so the loop
            // goes on, and after the last try it is what the log shows.
            answer = failure.what();
        }
        if (answer.is_boolean()) break;
        // Tested before the sleep, so the last try fails at once without a useless pause.
        if (attempt == NETWORK_TYPE_TRIES) {
            logger().error("Failed to get the ret of isVethMode func, current ret is %s.", answer);
            return false;
        }
        // The registration settles the mode a little after the collector starts.
        clock().sleepFor(NETWORK_TYPE_RETRY);
    }
    // Reached only through the break above, so the value is known to be a boolean and get cannot
    // throw.
    const bool veth = answer.get<bool>();
    // Veth mode gets 3 more seconds before setupNetwork starts to configure the link.
    if (veth) clock().sleepFor(VETH_SETTLE);
    HttpServerParams params = RedfishGlobals::serverParams();
    params.veth = veth;
    RedfishGlobals::setServerParams(params);
    return true;
}

// Checks run from format to first part to masks to the comparison of both ends, and the first
// failure decides the message. The later steps dereference the optionals, which is valid only
// after the format checks have passed, so keep the order.
ResultPair RedfishMain::checkIPConfig(const std::optional<std::string>& hostIp, const std::optional<std::string>& bmcIp,
                                      const std::optional<std::string>& hostMask,
                                      const std::optional<std::string>& bmcMask) {
    auto fail = [](const std::string& message, const std::optional<std::string>& value) {
        logger().error("%s(%s)", message, value ? *value : std::string("None"));
        return ResultPair(1, message);
    };
    const std::string firstPartRule =
        "The first digit of an IP address must be greater than 0 and smaller than 223 and it cannot be 127.";
    const int hostFormat = RedfishGlobals::IPFormatChk(hostIp);
    // An IPv6 host address is judged only by whether the host has IPv6 enabled; the BMC address
    // and both masks are ignored.
    if (hostFormat == 2) {
        if (RedfishGlobals::checkIpv6Disable()) return fail("IPv6 is disabled for veth in this host.", hostIp);
        return {0, "Check IP validity successfully"};
    }
    if (hostFormat != 1) return fail("The Kelo IP address format is invalid.", hostIp);
    if (!firstPartAllowed(*hostIp)) return fail("The Kelo IP address format is invalid." + firstPartRule, hostIp);
    if (RedfishGlobals::IPFormatChk(bmcIp) != 1) return fail("The Tarn IP address format is invalid.", bmcIp);
    if (!firstPartAllowed(*bmcIp)) return fail("The Tarn IP address format is invalid." + firstPartRule, bmcIp);
    if (!RedfishGlobals::netmaskFormatChk(hostMask)) return fail("The Kelo subnet mask format is invalid.", hostMask);
    if (!RedfishGlobals::netmaskFormatChk(bmcMask)) return fail("The Tarn subnet mask format is invalid.", bmcMask);
    const uint32_t host = binIp(*hostIp), bmc = binIp(*bmcIp);
    const uint32_t hostNet = binIp(*hostMask), bmcNet = binIp(*bmcMask);
    // Puts both ends in the log entry, because a mismatch cannot be understood from one address
    // alone. The returned message leaves them out.
    const std::string pair = *hostIp + "/" + *hostMask + ", " + *bmcIp + "/" + *bmcMask;
    // Each address is cut with its own mask. With 24-bit masks, ends differing only in the last
    // part (5 and 6) share a network; if the third parts are 1 and 2, the networks differ and the
    // check fails.
    if ((host & hostNet) != (bmc & bmcNet)) {
        return fail("Failed to verify the IP address. The Kelo and Tarn are on different network segments.", pair);
    }
    // Compares what the masks leave over. On one 24-bit network, last parts 5 and 6 pass, while 5
    // and 5 would mean the same address at both ends.
    if ((host & ~hostNet) == (bmc & ~bmcNet)) {
        return fail("Failed to verify the IP address. The Kelo and Tarn host IDs are the same.", pair);
    }
    return {0, "Check IP validity successfully"};
}

// Tells the collector which NIC is used, then prepares the link for the mode getNetworkType has
// stored. A failure to pass on the NIC is only logged; in veth mode a failed address check or
// configuration ends the start.
ResultPair RedfishMain::setupNetwork() {
    const HttpServerParams params = RedfishGlobals::serverParams();
    const Value nicInfo = Value::array({params.nicName, params.nicIndex});
    try {
        if (!redfishChannel()->setKeloNicInfo(nicInfo).is_boolean()) {
            logger().error("Failed to set Kelo NIC information: %s.", nicInfo);
        }
    } catch (const ChannelFailure&) {
        logger().error("Failed to set Kelo NIC information: %s.", nicInfo);
    }
    if (!params.veth) {
        // The relays of the cdev and usb modes bring the BMC's traffic here.
        RedfishGlobals::setHttpIPAddr("127.0.0.1");
        return {0, "OK"};
    }
    ResultPair checked = checkIPConfig(params.ipAddr, params.bmcIpAddr, params.keloNetMask, params.bmcNetMask);
    if (!checked.ok()) return {1, checked.data};
    // The dereferences below rely on initHttpServerParam having filled the BMC address and masks
    // for an IPv4 host. An IPv6 host skips configIP altogether.
    if (RedfishGlobals::IPFormatChk(params.ipAddr) == 1) {
        logger().info("Begin to configure Tarn IP %s netmask %s, Kelo IP %s netmask %s.", *params.bmcIpAddr,
                      *params.bmcNetMask, params.ipAddr, *params.keloNetMask);
        Value reply;
        try {
            reply = redfishChannel()->configIP(Value::array({*params.bmcIpAddr, *params.bmcNetMask, params.ipAddr,
                                                             *params.keloNetMask, params.nicName, params.nicIndex}));
        } catch (const ChannelFailure& failure) {
            return {1, failure.what()};
        }
        if (RedfishGlobals::replyStatus(reply) != 200) {
            // Prefers the message of the reply; a reply of another shape is handed on whole, so
            // the reason is not lost.
            return {1, reply.is_object() && reply.contains("message") ? reply["message"] : reply};
        }
    }
    return {0, "OK"};
}

std::unique_ptr<RfHttpServer> RedfishMain::getTlsContext() {
    TlsServerSetup setup;
    setup.certificateFile = std::string(CERTIFICATE_FILE);
    // The BMC does not read the file; a full disk must not take the service away.
    setup.certificateFileRequired = false;
    try {
        setup.cipherSuites = HttpServerModify::getCipherSuites();
    } catch (const std::exception& error) {
        // Without a cipher list no listener is built: the null result makes rfStartServer print
        // the start failure.
        logger().error("Failed to read the cipher suites: %s", error.what());
        return nullptr;
    }
    setup.loadFailureText = "Load certificate chain failed.";
    setup.giveUpText = "Get tls context failed.";
    setup.logger = &logger();
    return RfHttpServer::create(RedfishGlobals::getHttpsFlag(), setup);
}

void RedfishMain::registerBluePrint(const RfServiceRoot& root) {
    for (std::shared_ptr<RouteGroup>& group : registerAppList()) {
        // Set before the group is queued, as its routes are registered later from the queue. The
        // pointer is not owned: the tree belongs to rfStartServer and lives until run returns.
        group->root = &root;
        RedfishURIs::registerBluePrint(std::move(group));
    }
}

int RedfishMain::rfStartServer(const std::string& address, int64_t port, std::string_view profile,
                               const RunOperation& run) {
    // The exception is not handled here; main turns it into status 2.
    if (profile != PROFILE) throw std::invalid_argument("Unknown resource profile " + std::string(profile));
    std::unique_ptr<RfHttpServer> server = getTlsContext();
    if (!server) {
        printStartResult(1, "Failed to get tls context.");
        return 1;
    }
    if (!server->https()) {
        logger().warning("Kelo_support_https is false: the Redfish server serves plain HTTP on the BMC link.");
    }
    // Bound before the drop, as daemons do: a port below 1024 (the setting
    // allows 1 to 65535) is no reason for the BMC to lose the service.
    if (RedfishURIs::bindServer(*server) != 0) return 1;

    const std::string user = RedfishGlobals::getHttpUser();
    const Value reply = callPlatformProc(Value::array({"runAsUser", user}));
    if (RedfishGlobals::replyStatus(reply) != 200) {
        logger().error("Failed to run as user %s: %s", user, reply);
        std::string reason = kelo::format("run as user %s failed.", user);
        // Uses the text of the reply only if it is a non-empty string; otherwise the general
        // reason with the user name stands.
        if (reply.is_object() && reply.contains("message") && reply["message"].is_string() &&
            !reply["message"].get_ref<const std::string&>().empty()) {
            reason = reply["message"].get<std::string>();
        }
        printStartResult(1, "Redfish server start failed, " + reason);
        return 1;
    }
    logger().info("Run as user %s successfully.", user);

    // After the drop: the templates must be readable by the agent user.
    const std::string profileDir = installPath(std::string(PROFILE_DIRECTORY));
    std::unique_ptr<RfServiceVersions> versions;
    std::unique_ptr<RfServiceRoot> root;
    // Only unreadable templates are reported here; any other exception reaches the catch-all in
    // main and gives status 2.
    try {
        versions = std::make_unique<RfServiceVersions>(profileDir);
        root = std::make_unique<RfServiceRoot>(profileDir);
    } catch (const TemplateUnreadableError& error) {
        logger().error("The templates cannot be read by user %s: %s", user, error.what());
        printStartResult(1, "Redfish server start failed, templates cannot be read.");
        return 1;
    }
    registerBluePrint(*root);
    return run(*root, *versions, *server, address, port);
}

int RedfishMain::main(const RunOperation& run) {
    logger().info("start main funciton.");
    const int64_t socketPort = CommonMethods::getIntValue(
        CommonMethods::getConfigValue(RfConstCommon::SECTION_NAME, "Kelo_socket_port"), DEFAULT_SOCKET_PORT);

    ChannelSetup setup;
    {
        std::lock_guard lock(seams().mutex);
        setup = seams().channelSetup;
    }
    const ResultPair channel = setup ? setup(socketPort) : RedfishChannelClient::setupProcessChannel(socketPort);
    // The detailed reason goes to the log, while the start-result line carries a fixed text.
    // Status 2 sets this apart from the parameter and network failures, which give 1.
    if (!channel.ok()) {
        logger().error("%s", channel.message());
        printStartResult(1, "Socket server port is invalid.");
        return 2;
    }

    std::string reason;
    if (initHttpServerParam(&reason) != 0) {
        printStartResult(1, reason);
        return 1;
    }

    const ResultPair network = setupNetwork();
    if (!network.ok()) {
        logger().error("%s", network.message());
        printStartResult(1, network.message());
        return 1;
    }

    try {
        const int result =
            rfStartServer(RedfishGlobals::getHttpIPAddr(), RedfishGlobals::getHttpPort(), PROFILE, run);
        // No line is printed here, since rfStartServer reports its own failures before returning.
        if (result != 0) return result;
    } catch (...) {
        logger().exception("Redfish server exception.");
        printStartResult(1, "Redfish server encountered exception.");
        return 2;
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace kelo
