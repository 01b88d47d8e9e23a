// A temporary install root in which the real programs run: the test
// collector service (the real channel server and dispatcher over a fixture
// registry) and Kelo_RedfishMain, started as root and dropping to nobody.
#pragma once

#include "testsupport/ChildProcess.h"
#include "lib/common/foundation/process/CommandManage.h"
#include "lib/common/foundation/values/Format.h"
#include "lib/common/foundation/values/Value.h"
#include "testsupport/Loopback.h"
#include "testsupport/TempInstallRoot.h"

#include <arpa/inet.h>
#include <filesystem>
#include <map>
#include <optional>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace kelo::test {

struct HttpAnswer {
    int status = 0;
    std::string headers;
    std::string body;
    bool hasHeader(const std::string& text) const { return headers.find(text) != std::string::npos; }
};

class RedfishProgramWorld {
public:
    static inline const std::string TOKEN = std::string(64, 'c');

    // netns: run every program (and curl) inside that network namespace.
    explicit RedfishProgramWorld(std::optional<std::string> netns = std::nullopt) : netns_(std::move(netns)) {
        // The server reads its tree after dropping to nobody.
        ::chmod(std::filesystem::path(root.path()).parent_path().c_str(), 0755);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
            ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
        }
        ::chmod(root.path().c_str(), 0755);
        // Fixed ports: no process outside the world's network namespace can take them.
        if (!netns_) network.emplace();
        httpPort = PrivateLoopback::FIRST_PORT;
        socketPort = PrivateLoopback::FIRST_PORT + 1;
        settings = {{"Kelo_user", "nobody"},        {"Kelo_http_server_ip", "192.0.2.10"},
                    {"Kelo_http_server_port", std::to_string(httpPort)},
                    {"Kelo_socket_port", std::to_string(socketPort)},
                    {"Kelo_nic", "veth"},           {"Tarn_ip", "192.0.2.1"},
                    {"Kelo_netmask", "255.255.255.0"}, {"Tarn_netmask", "255.255.255.0"},
                    {"Kelo_support_https", "yes"}};
        fixture = Value{{"token", TOKEN}, {"sms", {"Sms", "1"}}, {"vethMode", false}, {"timers", Value::object()},
                        {"models", Value::object()}};
    }

    // Writes Kelo.ini from the shipped one with the settings (a null value removes the key).
    void writeSettings() {
        std::istringstream shipped(root.read("config/Kelo.ini"));
        std::string text, line;
        std::map<std::string, std::optional<std::string>> pending(settings.begin(), settings.end());
        bool inSystem = false;
        while (std::getline(shipped, line)) {
            if (!line.empty() && line[0] == '[') {
                if (inSystem) flushPending(text, pending);
                inSystem = line == "[Kelo_System]";
                text += line + "\n";
                continue;
            }
            const size_t equal = line.find('=');
            const std::string key = equal == std::string::npos ? std::string() : line.substr(0, equal);
            if (inSystem && pending.count(key)) {
                if (pending[key]) text += key + "=" + *pending[key] + "\n";
                pending.erase(key);
                continue;
            }
            text += line + "\n";
        }
        if (inSystem) flushPending(text, pending);
        root.write("config/Kelo.ini", text, 0644);
    }

    void startCollector() {
        writeSettings();
        root.write("config/fixture.json", toJsonText(fixture), 0644);
        const std::string program = root.file("bin/kelo_redfish_collector");
        std::filesystem::copy_file(TempInstallRoot::buildDir() + "/tests/kelo_redfish_collector", program,
                                   std::filesystem::copy_options::overwrite_existing);
        collector = std::make_unique<ChildProcess>(wrap({program, root.file("config/fixture.json")}));
        const std::optional<std::string> line = collector->readLine(std::chrono::seconds(20));
        if (!line || line->rfind("[0,", 0) != 0) throw std::runtime_error("collector did not start: " + line.value_or(""));
    }

    // Starts the server; true once it accepts connections.
    bool startServer() {
        writeSettings();
        const std::string program = root.installProgram("Kelo_RedfishMain");
        server = std::make_unique<ChildProcess>(wrap({program}));
        for (int i = 0; i < 600; ++i) {
            if (server->waitExit(std::chrono::milliseconds(0))) return false;
            if (curl({"-o", "/dev/null", url("/redfish/v1/odata")}).status != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // What the server said, for a failed assertion.
    std::string report() {
        std::string text = "stdout: " + (server ? server->readLine(std::chrono::milliseconds(100)).value_or("") : "");
        if (root.exists("log/http_server.log")) text += "\nlog:\n" + root.read("log/http_server.log");
        return text;
    }

    // The start-result line and the exit status of a server that does not start.
    std::pair<std::string, int> startFailure(std::chrono::seconds within = std::chrono::seconds(40)) {
        writeSettings();
        const std::string program = root.installProgram("Kelo_RedfishMain");
        server = std::make_unique<ChildProcess>(wrap({program}));
        std::string line = server->readLine(within).value_or("");
        const std::optional<int> status = server->waitExit(within);
        return {line, status.value_or(-1)};
    }

    std::string scheme() const { return settings.at("Kelo_support_https") == "FALSE" ? "http" : "https"; }
    std::string url(const std::string& path) const {
        return scheme() + "://" + host + ":" + std::to_string(httpPort) + path;
    }

    // curl -k with the arguments; status is the HTTP status (0 when none came).
    HttpAnswer curl(std::vector<std::string> arguments) const {
        Command command = {"/usr/bin/curl", "-skg", "--max-time", "60", "-D", "-"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        CommandOptions options;
        options.timeout = 90;
        const ResultPair result = CommandManage::execCommand(wrap(command), std::nullopt, false, {}, options);
        HttpAnswer answer;
        const std::string text = result.message();
        size_t at = 0;
        // Interim answers (100 Continue) come first; the last head counts.
        while (text.compare(at, 5, "HTTP/") == 0) {
            answer.status = std::atoi(text.substr(at + 9, 3).c_str());
            const size_t headEnd = text.find("\r\n\r\n", at);
            // The runner trims the final line ends of a head without body.
            if (headEnd == std::string::npos) {
                answer.headers = text.substr(at);
                at = text.size();
                break;
            }
            answer.headers = text.substr(at, headEnd - at);
            at = headEnd + 4;
        }
        answer.body = answer.status ? text.substr(at) : std::string();
        return answer;
    }
    HttpAnswer get(const std::string& path, const std::optional<std::string>& token = TOKEN) const {
        std::vector<std::string> arguments;
        if (token) arguments = {"-H", "X-Auth-Token: " + *token};
        arguments.push_back(url(path));
        return curl(arguments);
    }

    Command wrap(Command command) const {
        if (!netns_) return command;
        Command wrapped = {"/usr/bin/ip", "netns", "exec", *netns_};
        wrapped.insert(wrapped.end(), command.begin(), command.end());
        return wrapped;
    }

    // Without a named namespace the world has a loopback of its own, made
    // before any program starts.
    std::optional<PrivateLoopback> network;
    TempInstallRoot root;
    // The server's address as a URL holds it.
    std::string host = "127.0.0.1";
    int httpPort = 0;
    int socketPort = 0;
    std::map<std::string, std::optional<std::string>> settings;
    Value fixture;
    std::unique_ptr<ChildProcess> collector;
    std::unique_ptr<ChildProcess> server;

private:
    static void flushPending(std::string& text, std::map<std::string, std::optional<std::string>>& pending) {
        for (const auto& [key, value] : pending) {
            if (value) text += key + "=" + *value + "\n";
        }
        pending.clear();
    }
    std::optional<std::string> netns_;
};

}  // namespace kelo::test
