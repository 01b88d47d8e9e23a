// The supervisor's surroundings in one test process: a temporary install
// root with stand-in children (build/tests/kelo_fake_child copied in as
// bin/Monitor and bin/Kelo_RedfishMain), a collector-service stand-in on the
// real request channel that records the supervisor's requests and answers
// them, recording service and module tools, and a fast clock.
#pragma once

#include "lib/common/adapter/LibAdapter.h"
#include "bin/supervisor/Manager.h"
#include "bin/supervisor/tests/ManagerProbe.h"
#include "lib/common/agent/ServiceModels.h"
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/channel/SocketModel.h"
#include "lib/common/foundation/files/JsonFile.h"
#include "testsupport/Loopback.h"
#include "testsupport/ChannelTestSupport.h"
#include "testsupport/LogCapture.h"
#include "testsupport/RecordingTools.h"
#include "testsupport/ScaledClock.h"
#include "testsupport/TempInstallRoot.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kelo::test {

// Manager, LibAdapter and the channel client it sets up are shared by the whole process, so two
// worlds must not be alive at once; a test that loops over cases builds and destroys one per case.
class ManagerWorld {
public:
    using Answer = std::function<Value(const SocketModel& request)>;

    // Without an argument the supervisor runs on the world's own fast clock. A clock passed in is
    // kept by pointer and used until the destructor has run, so the caller must declare it before
    // the world.
    explicit ManagerWorld(Clock* managerClock = nullptr) : clock(managerClock ? managerClock : &fast) {
        ManagerProbe::resetForTest();
        LibAdapter::resetForTest();
        writeKeloIni();
        for (const char* program : {"Monitor", "Kelo_RedfishMain"}) {
            std::filesystem::copy_file(TempInstallRoot::buildDir() + "/tests/kelo_fake_child", root.file(std::string("bin/") + program),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        fakeChild("Monitor", Value{{"line", "[0, 'OK']"}});
        fakeChild("Kelo_RedfishMain", Value::object());
        JsonFile::store(root.file("config/ClassMap.ini"),
                        Value{{"PlatformProc", {{"class", std::string(PLATFORM_PROC_CLASS)}}}});
        registerPlatformProcModel();
        LibAdapter::setClock(*clock);

        // These options replace the server's waits for tests: no pause between accepts or at exit,
        // but up to 60 s for the start.
        KeloSocket::Server::Options options;
        options.acceptPause = std::chrono::milliseconds(0);
        options.exitPause = std::chrono::milliseconds(0);
        options.startWait = std::chrono::seconds(60);
        server = std::make_unique<KeloSocket::Server>(options);
        // The handler holds this and runs for requests while the world is alive, so the server has
        // to be stopped before the members serve() uses are gone.
        const ResultPair started = server->initServer(socketPort, [this](const std::string& text, const KeloSocket::Peer&) {
            return serve(text);
        });
        if (started.code != 0) throw std::runtime_error("test channel did not start: " + started.message());
        KeloSocket::Client::process().initClient(socketPort, false);

        Manager::Options managerOptions;
        managerOptions.clock = clock;
        // Counts the supervisor's exit instead of ending the process, which here is the test
        // itself. A test reads exits to see whether the end was reached.
        managerOptions.exitProcess = [this] { exits.fetch_add(1); };
        managerOptions.vmwareRoot = root.file("no-such-vmware-root");
        managerOptions.heartbeatRequestTimeout = std::chrono::seconds(5);
        Manager::configure(managerOptions);
    }

    // Joining waits for startManager to return, so the supervisor is told to end first. The
    // channel stays up until that thread is gone, because the supervisor may still send requests
    // such as stopTimers on its way out.
    ~ManagerWorld() {
        ManagerProbe::endForTest();
        joinManager();
        ManagerProbe::resetForTest();
        // Stopped by hand because mutex, received and answers are declared after server and are
        // therefore destroyed before it; a request handled in between would touch dead members.
        if (server) server->stopServer();
        server.reset();
        LibAdapter::setClock(Clock::real());
        LibAdapter::resetForTest();
    }

    // The extra text lands after the port line, so plain key=value lines still belong to the
    // Kelo_System section. Each call rewrites the whole file, so an earlier extra is lost.
    void writeKeloIni(const std::string& extra = "") {
        root.write("config/Kelo.ini", "[Kelo_System]\nKelo_user=daemon\nKelo_version=9.9.9\nKelo_socket_port=" +
                                          std::to_string(socketPort) + "\n" + extra);
    }
    void fakeChild(const std::string& program, const Value& settings) {
        JsonFile::store(root.file("config/fake_" + program + ".json"), settings);
    }
    // The pids of every start of the stand-in, in order.
    std::vector<pid_t> starts(const std::string& program) const {
        std::vector<pid_t> pids;
        const std::string path = root.file("log/fake_" + program + ".starts");
        if (!root.exists("log/fake_" + program + ".starts")) return pids;
        std::istringstream in(root.read("log/fake_" + program + ".starts"));
        // Reading stops at the end or at the first word that is no number: a file with 101 and 205
        // on two lines gives {101, 205}.
        for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
        return pids;
    }

    // The methods the collector-service stand-in received, in order.
    std::vector<std::string> requests() {
        // Returns a copy taken under the lock, as the channel server may append while the test
        // looks at the list.
        std::lock_guard lock(mutex);
        return received;
    }
    size_t count(const std::string& method) {
        const auto all = requests();
        return static_cast<size_t>(std::count(all.begin(), all.end(), method));
    }
    // Replaces any earlier answer for the method and goes before the built-in ones in serve(). It
    // may be called while the supervisor runs; the next request sees it.
    void setAnswer(const std::string& method, Answer answer) {
        std::lock_guard lock(mutex);
        answers[method] = std::move(answer);
    }

    // Runs startManager on a thread of its own; joined by stop() or the destructor.
    void runManager() {
        // Call it once per world: assigning to a thread that is still joinable ends the process.
        runner = std::thread([this] {
            Manager::startManager();
            returned.store(true);
        });
    }
    bool managerReturned() const { return returned.load(); }
    void joinManager() {
        // Not joinable when runManager was never called or the thread was already joined, so the
        // destructor can call this in every case.
        if (runner.joinable()) runner.join();
    }

    std::string managerLog() const {
        // A missing file and an empty one both give an empty string.
        return root.exists("log/Kelo_manager.log") ? root.read("log/Kelo_manager.log") : std::string();
    }

    // First: every thread and child of the world starts inside it.
    PrivateLoopback network;
    // Declared before the server and the runner thread, so the folder outlives both when the
    // members are destroyed.
    TempInstallRoot root;
    // Runs 50 times as fast as real time: 1.5 s of real waiting is 75 s for the supervisor.
    ScaledClock fast{50};
    Clock* clock;
    RecordingTools tools;
    LogCapture log;
    int socketPort = PrivateLoopback::FIRST_PORT;
    std::unique_ptr<KeloSocket::Server> server;
    std::atomic<int> exits{0};
    std::atomic<bool> returned{false};
    std::thread runner;

private:
    // Records the request first and answers afterwards, so a request counts even when its answer
    // is slow or never used.
    Value serve(const std::string& text) {
        const std::optional<Value> parsed = parseJsonText(text);
        // Text that is not JSON becomes an empty object, so it is still recorded and answered.
        const SocketModel request = SocketModel::getSockModel(parsed.value_or(Value::object()));
        std::string method = request.method.is_string() ? request.method.get<std::string>() : "";
        // Interface calls share one method name and carry the wanted function in func. Recording
        // that instead lets tests count and script isUpgAllowStop by its own name.
        if (method == "libRESTfulGetInterface" && request.func.is_string()) method = request.func.get<std::string>();
        Answer answer;
        {
            // The lock covers only recording and lookup. The answer is copied out and called after
            // it is released, so one that sleeps does not block requests(), setAnswer() or other
            // requests.
            std::lock_guard lock(mutex);
            received.push_back(method);
            const auto it = answers.find(method);
            if (it != answers.end()) answer = it->second;
        }
        if (answer) return answer(request);
        if (method == "startTimers") return Value::array({0, "Timer initialize completed."});
        if (method == "startAfterTimer") return Value::array({0, "Start after timer completed."});
        if (method == "stopTimers") return Value::array({0, "Stop timer successfully."});
        // The default lets the supervisor stop even when upgrade markers exist; a test that wants
        // a refusal sets {200, false}.
        if (method == "isUpgAllowStop") return Value::array({200, true});
        if (method == "isVethMode") return false;
        if (method == "socketHeartBeat") {
            return Value{{"exceptionCnt", 0}, {"offline", false}, {"registered", false}, {"restartRedfish", false},
                         {"certificateStatus", false}};
        }
        return Value{{"status", 404}, {"message", "unknown"}};
    }

    std::mutex mutex;
    std::vector<std::string> received;
    std::map<std::string, Answer> answers;
};

// Waits for a log line containing text.
inline bool logged(const LogCapture& log, const std::string& text,
                   std::chrono::milliseconds within = std::chrono::seconds(30)) {
    return eventually([&] { return log.containsAny(text); }, within);
}

// The messages in the order they were logged.
inline std::vector<std::string> messages(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& record : log.records()) out.push_back(record.message);
    return out;
}

// The index of the first message at or after from that contains text; -1 when none.
inline int indexOf(const std::vector<std::string>& all, const std::string& text, int from = 0) {
    // A negative start is raised to 0, so the -1 of a failed search can be passed on. The next
    // search then covers the whole list, which is why callers also compare the indexes with each
    // other.
    for (int i = std::max(from, 0); i < static_cast<int>(all.size()); ++i)
        if (all[static_cast<size_t>(i)].find(text) != std::string::npos) return i;
    return -1;
}

}  // namespace kelo::test
