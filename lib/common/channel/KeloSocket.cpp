/*
 * Carries text messages between local processes over TLS on the loopback address, one connection
 * for each message. A client connects, checks the server against the certificate file on disk,
 * writes an encoded request and waits for an encoded reply, all against one deadline. The server
 * makes that certificate when it starts, accepts connections on one thread and hands each to a
 * thread of its own, which runs the callback. A second server thread looks at a blocked flag that
 * finished connections clear, and stops the listener when the flag is still set after an interval.
 * A client must be initialised before it sends, and a stopped server runs again only through
 * another initServer.
 */
#include "lib/common/channel/KeloSocket.h"

#include "lib/common/foundation/peer/PeerLookup.h"
#include "lib/common/channel/SocketModel.h"
#include "lib/common/foundation/files/ChannelCaller.h"
#include "lib/common/channel/SocketMessage.h"
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/https/HttpServerModify.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/https/TlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelo::KeloSocket {

namespace {

using channel::Deadline;
using channel::IoResult;
using channel::TlsStream;

// Handed to SO_LINGER, so closing a socket with unsent data may wait up to this many seconds for
// the peer to take it.
constexpr int LINGER_SECONDS = 120;
// Upper bound for a reply the client will read: 16 * 1024 * 1024 is 16777216 bytes.
constexpr size_t REPLY_LIMIT = 16 * 1024 * 1024;
// initClient sleeps one second after each failed try, so 60 tries give the server about a minute
// to write its certificate.
constexpr int CERTIFICATE_WAIT_TRIES = 60;
// At 10 ms a step, the five-second wait in sendMsg makes at most about 500 checks of the file.
constexpr std::chrono::milliseconds CERTIFICATE_POLL{10};
// How long a client waits for the certificate of a server in a fresh start;
// below the server's bound for the handshake of an accepted connection.
constexpr std::chrono::seconds CERTIFICATE_APPEAR_MAX{5};
// A certificate file above 1 MiB is not read at all, which leaves the client context without any
// trusted certificate.
constexpr size_t CERTIFICATE_FILE_LIMIT = 1024 * 1024;
// Resumed sessions stay valid for as long as the server's certificate does;
// the ticket keys live only in the server's memory.
constexpr long SESSION_LIFETIME_SECONDS = static_cast<long>(HttpServerModify::VALIDITY_YEARS) * 365 * 24 * 3600;
// Tickets are tied to this context value. The array also holds a terminating zero, which is why
// its user passes sizeof minus one, 10 bytes.
constexpr unsigned char SESSION_ID_CONTEXT[] = "KeloSocket";

// Received alerts that mean the client refused our certificate.
constexpr int ALERT_BAD_CERTIFICATE = 42;
constexpr int ALERT_CERTIFICATE_UNKNOWN = 46;
constexpr int ALERT_UNKNOWN_CA = 48;

// The overloads let one deleter serve both shared pointer types. Contexts and sessions are shared
// because a connection may still use one after the client state has moved on to another.
struct SslDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SharedContext = std::shared_ptr<SSL_CTX>;
using SharedSession = std::shared_ptr<SSL_SESSION>;

// errMsgDict: the log de-duplication table shared by client and server, so
// a repeated failure is written at most once an hour.
class ErrMsgDict {
public:
    // The finished message text is the key, so "error code:111" and "error code:110" are throttled
    // separately. The table is one for the process and is reached from many threads, hence the
    // mutex around both lookup and update.
    static bool isNeedWriteLog(const std::string& message) {
        static std::mutex mutex;
        static Value store = Value::object();
        std::lock_guard lock(mutex);
        return CommonMethods::isNeedWriteLog(message, store, 3600);
    }
};

// Formats first and asks the table second, because the decision depends on the final text.
template <class... A>
void logThrottled(log::Logger& logger, log::Level level, log::Fmt f, const A&... a) {
    std::string text;
    // Without arguments the text is taken as it stands and does not pass through the formatter.
    if constexpr (sizeof...(A) == 0) text = std::string(f.text);
    else text = kelo::format(f.text, a...);
    if (!ErrMsgDict::isNeedWriteLog(text)) return;
    logger.emit(level, text, f.where);
}

// Called from both initClient and initServer, since either may be the first to write to a socket.
// The signal setting belongs to the whole process, so doing it once is enough.
void ignoreSigpipe() {
    // A peer that has gone must not end the process when we write to it.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void setLinger(int fd, bool* ok) {
    // The leading 1 turns lingering on; with 0 the seconds would be ignored.
    const linger value{1, LINGER_SECONDS};
    *ok = ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0;
}

// Each side writes a few small TLS flights and then waits for the other;
// without this the second flight waits for a delayed acknowledgement.
void setNoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Turns a relative timeout into a fixed point on the steady clock, so several steps can share one
// budget and a change of wall time has no effect.
Deadline deadlineAfter(Timeout timeout) {
    const auto now = std::chrono::steady_clock::now();
    // Compares with the room left before the clock's maximum instead of adding first, because
    // adding a huge timeout such as Timeout::max() would overflow. Such a timeout becomes a
    // deadline that is never reached.
    if (timeout >= std::chrono::duration_cast<Timeout>(Deadline::max() - now)) return Deadline::max();
    return now + timeout;
}

// Port and address go in network byte order. The cast to 16 bits would silently wrap a larger
// number, so callers check the range beforehand; port 0 asks the kernel to choose one.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string errnoText(int error) { return std::strerror(error); }

// The agent user of config/Kelo.ini, read at each server start.
std::optional<uid_t> agentUserId() {
    std::optional<std::string> name;
    // A failed read is logged and treated like a missing name: there is then no agent user, and
    // dealRequest trusts only peers with uid 0.
    try {
        name = CommonMethods::getConfigValueWithoutCache("Kelo_System", "Kelo_user");
    } catch (...) {
        log::commonLogger().exception("Failed to read the agent user.");
    }
    if (!name || name->empty()) return std::nullopt;
    passwd entry{};
    passwd* found = nullptr;
    // getpwnam_r places the strings of the entry in this buffer. Only the numeric uid leaves the
    // function, so nothing points into the buffer after it is gone.
    std::string buffer(16384, '\0');
    // An unknown user gives return value 0 with a null result, so both must be tested.
    if (getpwnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return entry.pw_uid;
}


// The foundation's view of the process's client: one request naming only
// a method.
class ProcessChannelCaller : public ChannelCaller {
public:
    // Short: the callers (the debug-level refresh) must not hang on it.
    static constexpr Timeout CALL_TIMEOUT = std::chrono::seconds(10);

    // Sends the bare method name with null parameters through the process client and gives back
    // either the parsed reply or an error value.
    Value callMethod(std::string_view method) override {
        const ResultPair sent =
            Client::process().sendMsg(SocketModel(std::string(method), nullptr).getSocketInfo(), CALL_TIMEOUT);
        // A non-zero code means that no reply arrived, so the code and its text are turned into
        // the error form instead of being parsed.
        if (sent.code != 0) return CommonMethods::getJsonErrorByArray(sent);
        return parseReplyText(sent.data.is_string() ? sent.data.get<std::string>() : std::string());
    }
};

}  // namespace

// Counterpart of replyText. The wire carries no type, so the type is worked out from the text:
// JSON is tried first, then the printed form, and what fits neither is returned as a plain string.
// Empty text gives null.
Value parseReplyText(const std::string& text) {
    if (text.empty()) return nullptr;
    if (std::optional<Value> json = parseJsonText(text)) return *json;
    if (std::optional<Value> printed = parsePrintedText(text)) return *printed;
    return text;
}

// Objects travel as one-line JSON with non-ASCII characters escaped, strings go out bare without
// quotes, null becomes the word None, and other values such as numbers and arrays use the printed
// form.
std::string replyText(const Value& result) {
    if (result.is_null()) return "None";
    if (result.is_object()) return toJsonText(result, {.indent = std::nullopt, .sortKeys = false, .ensureAscii = true});
    if (result.is_string()) return result.get<std::string>();
    return toPrintedText(result);
}

// Measures the encoded message rather than the value, with the same strict bound as dealRequest. A
// result that passes here is therefore sent as it is and not replaced by the too-long error.
bool replyFits(const Value& result) { return channel::encodeMessage(replyText(result)).size() < maxDataLen; }

// A read that throws is logged and leaves the text unset, so the caller gets a number in each
// case, with DEFAULT_PORT as the fallback. The range is not checked here; initClient does that for
// the client.
int64_t configuredPort(bool useCache) {
    std::optional<std::string> text;
    try {
        text = useCache ? CommonMethods::getConfigValue("Kelo_System", "Kelo_socket_port")
                        : CommonMethods::getConfigValueWithoutCache("Kelo_System", "Kelo_socket_port");
    } catch (...) {
        log::commonLogger().exception("Failed to read Kelo_socket_port.");
    }
    return CommonMethods::getIntValue(text, DEFAULT_PORT);
}

// ---------------------------------------------------------------- client

struct Client::State {
    Options options;
    // Guards the fields below. It is mutable, like the cached context, because sendMsg is const
    // yet may rebuild the context and replace the session.
    mutable std::mutex mutex;
    int64_t socketPort = DEFAULT_PORT;
    // Set by initClient once the cipher suites are known; sendMsg refuses to work before that.
    bool ready = false;
    std::vector<std::string> cipherSuites;

    // What the trusted certificate file looked like when context was built.
    struct FileMark {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        timespec mtime{};
        timespec ctime{};
        off_t size = 0;
        // Compares inode and change time as well as size and modification time, so a new
        // certificate of equal length put in place of the old one is still noticed.
        bool operator==(const FileMark& o) const {
            return exists == o.exists && device == o.device && inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
                   mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
                   ctime.tv_nsec == o.ctime.tv_nsec && size == o.size;
        }
    };
    mutable std::optional<FileMark> mark;
    mutable SharedContext context;
    // The latest session from a successful handshake. It belongs to the context above and is
    // dropped whenever that context is replaced.
    mutable SharedSession session;

    static FileMark markOf(const struct stat& st) {
        return {true, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, st.st_size};
    }

    // A context that trusts exactly the certificates of the file's current
    // content (none when it is missing or unreadable, so that every server
    // fails verification).
    SharedContext buildContext(FileMark& fileMark) const {
        // No certificate file is passed here; the trusted certificates are added by hand below,
        // from the same bytes that the file mark describes.
        SslCtxPtr made = TlsContext::makeClientContext(cipherSuites, std::nullopt, log::httpLogger());
        if (!made) return nullptr;
        SharedContext built(made.release(), SslDeleter());
        // Makes the handshake fail when the server's certificate does not verify. Without it an
        // OpenSSL client would carry on regardless.
        SSL_CTX_set_verify(built.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_timeout(built.get(), SESSION_LIFETIME_SECONDS);
        // Starts as "not there" and is filled only if the content is really read, so the caller
        // can tell the two cases apart.
        fileMark = FileMark{};
        const std::string path = installPath(std::string(CERTIFICATE_FILE));
        // O_NOFOLLOW makes the open fail if the file itself is a symbolic link, and the context
        // then trusts no certificate.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return built;
        struct stat st {};
        std::string pem;
        // Type and size come from the open descriptor, not from the path, so they describe the
        // file being read even if the path is replaced meanwhile.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<size_t>(st.st_size) <= CERTIFICATE_FILE_LIMIT) {
            pem.resize(static_cast<size_t>(st.st_size));
            size_t done = 0;
            // A read may return less than asked or be interrupted, so it goes on until the size is
            // reached. If the file shrinks meanwhile the loop ends early and the buffer is cut to
            // what arrived.
            while (done < pem.size()) {
                const ssize_t n = ::read(fd, pem.data() + done, pem.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            pem.resize(done);
            fileMark = markOf(st);
        }
        ::close(fd);
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (bio) {
            X509_STORE* store = SSL_CTX_get_cert_store(built.get());
            while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                // The store takes its own reference, so ours is released straight away.
                X509_STORE_add_cert(store, certificate);
                X509_free(certificate);
            }
            BIO_free(bio);
        }
        // The loop above ends when no further certificate can be read, which leaves an error in
        // the thread's OpenSSL queue. It must be cleared, or a later TLS call on this thread could
        // seem to have failed.
        ERR_clear_error();
        return built;
    }

    // The context for the next connection, rebuilt when socket.crt changed.
    SharedContext currentContext(SharedSession& offered) const {
        const std::string path = installPath(std::string(CERTIFICATE_FILE));
        struct stat st {};
        FileMark now;
        const bool seen = ::stat(path.c_str(), &st) == 0;
        if (seen) now = markOf(st);
        // Held while the context is rebuilt, so simultaneous senders do not build it twice and do
        // not see a context paired with the mark or session of another.
        std::lock_guard lock(mutex);
        // A file that cannot be seen for the moment (being rewritten, or out
        // of reach after a privilege drop) leaves the trust we have.
        const bool keep = context && mark && (*mark == now || !seen);
        if (!keep) {
            FileMark built;
            SharedContext fresh = buildContext(built);
            // A failed build leaves the old context, mark and session untouched, so the next
            // connection tries again.
            if (!fresh) return nullptr;
            context = std::move(fresh);
            // The mark of what was read, so a file replaced meanwhile is
            // read again at the next connection.
            mark = built.exists ? built : now;
            session.reset();  // a session of the old server is no use
        }
        // Session and context are handed out under one lock, so the pair matches. The shared
        // pointers keep both alive if another thread replaces them during the handshake.
        offered = options.resumeSessions ? session : nullptr;
        return context;
    }

    void keepSession(const SharedContext& usedContext, SSL* ssl) const {
        if (!options.resumeSessions) return;
        // The get1 form adds a reference, which the shared pointer then owns and releases.
        SSL_SESSION* latest = SSL_get1_session(ssl);
        if (!latest) return;
        SharedSession kept(latest, SslDeleter());
        std::lock_guard lock(mutex);
        // Another thread may have rebuilt the context since this connection began. A session made
        // under the old one is then dropped and not offered to the new server.
        if (context == usedContext) session = std::move(kept);
    }
};

Client::Client() : Client(Options{}) {}
Client::Client(Options options) : state_(std::make_unique<State>()) { state_->options = options; }
Client::~Client() = default;

Client& Client::process() {
    // Nothing deletes the object, so threads still sending while the process exits do not meet a
    // destroyed client.
    static Client* client = new Client();  // lives as long as the process
    return *client;
}

int64_t Client::socketPort() const {
    std::lock_guard lock(state_->mutex);
    return state_->socketPort;
}

// Prepares the client and may be called again to change the port. With verifyCa it first waits for
// the server to have written its certificate, so it can block for about a minute.
ResultPair Client::initClient(int64_t port, bool verifyCa) {
    ignoreSigpipe();
    log::Logger& logger = log::httpLogger();
    if (port < 1024 || port > 65535) {
        logger.error("Socket port must between 1024 and 65535. Current:%d", port);
        return {1, "Socket port must between 1024 and 65535."};
    }
    std::vector<std::string> suites;
    try {
        suites = HttpServerModify::getCipherSuites();
    } catch (...) {
        logger.exception("Failed to read the cipher suites.");
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->socketPort = port;
    }
    if (suites.empty()) {
        logger.error("Failed to get cipher suites.");
        return {1, "Failed to get cipher suites."};
    }
    if (verifyCa) {
        const std::string path = installPath(std::string(CERTIFICATE_FILE));
        bool found = false;
        for (int attempt = 0; attempt < CERTIFICATE_WAIT_TRIES; ++attempt) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                found = true;
                break;
            }
            logger.debug("Socket certification is not exist, wait and check again");
            // Sleeps on the clock from the options rather than on the system clock directly.
            state_->options.clock->sleepFor(std::chrono::seconds(1));
        }
        if (!found) {
            logger.error("Failed to generate socket certification.");
            return {1, "Failed to generate socket certification."};
        }
    }
    {
        // Suites, caches and the ready flag change together. Dropping the context forces a
        // rebuild, since an unchanged certificate file alone would let the old context with the
        // old suites live on.
        std::lock_guard lock(state_->mutex);
        state_->cipherSuites = std::move(suites);
        state_->context.reset();
        state_->mark.reset();
        state_->session.reset();
        state_->ready = true;
    }
    SharedSession unused;
    // Builds the context now, so that a failure shows up as the result of the start and not at the
    // first message.
    if (!state_->currentContext(unused)) return {1, "Failed to get cipher suites."};
    if (verifyCa) logger.info("Verify Socket certification successfully");
    // Only the process-wide client registers itself for the foundation's calls; other Client
    // objects leave that registration alone.
    if (this == &process()) setChannelCaller(std::make_shared<ProcessChannelCaller>());
    return {0, "Socket client init successfully."};
}

// Returns code 0 with the raw reply text, 404 when the server's certificate is refused, 440 for
// failures of the client itself or of the exchange, and the errno value when connecting fails. One
// deadline covers connect, handshake, request and reply, so a slow step leaves less time for the
// next.
ResultPair Client::sendMsg(std::string_view message, Timeout timeout) const {
    log::Logger& logger = log::httpLogger();
    const Deadline deadline = deadlineAfter(timeout);
    const auto runtimeError = [&](const std::string& reason) {
        logger.error("Send message failed. %s", reason);
        return ResultPair{440, "Runtime environment error."};
    };
    int64_t port = 0;
    {
        std::lock_guard lock(state_->mutex);
        // Only the port is copied under the lock; the network work runs without it, so messages
        // can be sent in parallel.
        if (!state_->ready) return runtimeError("The socket client is not initialised.");
        port = state_->socketPort;
    }
    // Non-blocking from the start, because a blocking connect could not be held to the deadline.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return runtimeError(errnoText(errno));
    // Closes the socket until the TLS stream owns it.
    struct Unowned {
        int fd;
        ~Unowned() {
            if (fd >= 0) ::close(fd);
        }
    } unowned{fd};
    bool lingerSet = false;
    setLinger(fd, &lingerSet);
    if (!lingerSet) logger.debug("Socket client set SO_LINGER exception.");
    setNoDelay(fd);

    const auto connectFailed = [&](int error) {
        logThrottled(logger, log::Level::Error, "Connect server failed, error code:%s.", error);
        return ResultPair{error, "Connect server failed."};
    };
    const sockaddr_in address = loopback(static_cast<int>(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return connectFailed(errno);
        pollfd pfd{fd, POLLOUT, 0};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The cast to milliseconds rounds down, so one is added: 2.5 ms left gives a wait of
            // 3. The cap of one hour also keeps an endless deadline within the range of int.
            const int wait = left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count() + 1, 3600000));
            const int count = ::poll(&pfd, 1, wait);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) return connectFailed(errno);
            if (count == 0) {
                // Zero may only mean that the capped wait ran out, so the deadline decides whether
                // to wait again.
                if (std::chrono::steady_clock::now() < deadline) continue;
                return connectFailed(ETIMEDOUT);
            }
            break;
        }
        // Being writable says that the attempt has ended, not that it worked. SO_ERROR holds the
        // outcome, for example ECONNREFUSED when nobody listens on the port.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) return connectFailed(error);
    }
    // A server listens while its certificate file is gone: most likely a
    // fresh start between deleting the old certificate and writing the new
    // one. The trust is chosen once the new one is there, so that the
    // handshake does not fail on the old one, which the server would count
    // as a certificate error of its clients and the supervisor would answer
    // with a restart of both children. A file that stays away (the server
    // keeps its certificate) leaves the trust already read.
    const std::string certificate = installPath(std::string(CERTIFICATE_FILE));
    // The extra wait never goes past the caller's own deadline.
    const Deadline appearBy = std::min(deadline, std::chrono::steady_clock::now() + CERTIFICATE_APPEAR_MAX);
    // Only a missing file is waited for. Other failures, such as a directory that may not be
    // searched, end the loop at once and leave the decision to currentContext.
    for (struct stat st {}; ::stat(certificate.c_str(), &st) != 0 && errno == ENOENT;) {
        if (std::chrono::steady_clock::now() >= appearBy) break;
        std::this_thread::sleep_for(CERTIFICATE_POLL);
    }
    SharedSession offered;
    const SharedContext context = state_->currentContext(offered);
    if (!context) return runtimeError("No client TLS context.");
    SSL* ssl = SSL_new(context.get());
    if (!ssl) {
        ERR_clear_error();
        return runtimeError("Cannot make a TLS connection.");
    }
    // From here the stream owns the descriptor. Clearing the guard first prevents a second close,
    // which might hit a descriptor that another thread has just been given.
    unowned.fd = -1;
    TlsStream stream(fd, ssl);
    // Offering the session is a shortcut only: if the server does not accept it, a full handshake
    // takes place.
    if (offered) SSL_set_session(ssl, offered.get());
    const IoResult shaken = stream.handshake(false, deadline);
    if (shaken != IoResult::Ok) {
        // Asked before the other causes, since a refused certificate needs its own code for the
        // caller. The value stays X509_V_OK when the handshake broke for another reason, such as a
        // timeout.
        if (SSL_get_verify_result(ssl) != X509_V_OK) {
            logThrottled(logger, log::Level::Error, "Certificate Error.");
            return {404, "Certificate Error."};
        }
        if (shaken == IoResult::SystemError) return connectFailed(stream.lastErrno());
        ERR_clear_error();
        return runtimeError(shaken == IoResult::Timeout ? "TLS handshake timed out." : "TLS handshake failed.");
    }
    // Stored before the request is sent, so the next connection can resume even if this exchange
    // fails later.
    state_->keepSession(context, ssl);

    const std::string request = channel::encodeMessage(message);
    const IoResult written = stream.writeAll(request, deadline);
    if (written != IoResult::Ok) {
        return runtimeError(written == IoResult::Timeout ? "Sending timed out." : "Sending failed.");
    }
    std::string reply;
    const IoResult read = stream.receiveSocketMessage(reply, deadline, REPLY_LIMIT);
    if (read != IoResult::Ok) {
        return runtimeError(read == IoResult::Timeout ? "No reply in time." : "Reading the reply failed.");
    }
    return {0, reply};
}

// ---------------------------------------------------------------- server

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Options options;

    // Start and stop are serialised; the threads read the fields below
    // through atomics or their own locks.
    std::mutex startMutex;
    std::thread socketServerThread;
    std::thread checkThread;
    // Asks the loops to end. The eventfd and checkStop wake threads that are waiting and would not
    // look at this flag.
    std::atomic<bool> stopSocket{false};
    // True from initServer, before the thread exists, until finishThread; it therefore also covers
    // the time of starting up.
    std::atomic<bool> serverRunning{false};
    // Raised by dealRequest and not lowered by a restart, so it stays set for the life of this
    // object.
    std::atomic<bool> certificateError{false};
    // Counts recoveries in a row; one interval with a finished connection sets it back to zero.
    std::atomic<int> socketRecoverCnt{0};
    std::atomic<int> port{0};
    // The port really bound, which differs from the one asked for when that was 0.
    std::atomic<int> listeningPort{0};
    int stopFd = -1;  // eventfd, readable once a stop is asked
    StopSignal checkStop;

    mutable std::mutex stateMutex;  // threadResult, the ready flag, the context
    std::condition_variable stateCv;
    // Reason for a failed start or a broken loop, as printed text; initServer returns it when the
    // start fails.
    std::optional<std::string> threadResult;
    bool listening = false;
    SharedContext sslContext;
    std::optional<uid_t> agentUid;

    std::mutex listenMutex;
    // Either start or checkSocketChannel closes the listener. Whoever does so under listenMutex
    // sets this to -1, so the other does not close the same number again.
    int listenSock = -1;

    mutable std::mutex socketBlockLock;
    // Starts as blocked: the channel has to prove itself by finishing a connection before the next
    // check.
    bool isSocketBlocked = true;

    struct Connection {
        std::thread thread;
        // Shared with the thread, which sets it as its last step, so the list can tell which
        // threads can be joined without a long wait.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex connectionsMutex;
    std::list<Connection> connections;

    // What the requests still being read hold, across all connections.
    channel::ReadBudget requestBudget;

    explicit Impl(Options o) : options(o), requestBudget(o.pendingRequestBytes) {
        // Non-blocking, so clearStopSignal returns at once even if no stop was asked.
        stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~Impl() {
        if (stopFd >= 0) ::close(stopFd);
    }

    void setThreadResult(std::string text) {
        std::lock_guard lock(stateMutex);
        threadResult = std::move(text);
    }

    void signalStop() {
        // The flag is set before the wake-ups, so a thread that wakes finds it true. Waiters only
        // poll the eventfd and do not read it; it stays readable for all of them until
        // clearStopSignal.
        stopSocket = true;
        const uint64_t one = 1;
        if (stopFd >= 0) (void)!::write(stopFd, &one, sizeof one);
        checkStop.request();
    }

    void clearStopSignal() {
        uint64_t value = 0;
        // One read takes the whole counter back to zero, however many stops were signalled.
        if (stopFd >= 0) (void)!::read(stopFd, &value, sizeof value);
        checkStop.reset();
    }

    // Real-time pause that a stop cuts short.
    void pause(std::chrono::milliseconds duration) {
        // A negative timeout would make poll wait without end, so such values return here.
        if (duration.count() <= 0) return;
        pollfd pfd{stopFd, POLLIN, 0};
        // After an interrupting signal the full duration starts again, so the pause may last
        // longer than asked but not shorter, unless a stop comes.
        while (::poll(&pfd, 1, static_cast<int>(duration.count())) < 0 && errno == EINTR) {
        }
    }

    void setBlocked(bool blocked) {
        std::lock_guard lock(socketBlockLock);
        isSocketBlocked = blocked;
    }
    bool blocked() const {
        std::lock_guard lock(socketBlockLock);
        return isSocketBlocked;
    }

    static void configureSessions(SSL_CTX* context) {
        // Stateless tickets only: the server keeps no per-session memory,
        // and a restart that keeps the context keeps the clients' sessions.
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
        SSL_CTX_clear_options(context, SSL_OP_NO_TICKET);
        SSL_CTX_set_timeout(context, SESSION_LIFETIME_SECONDS);
        SSL_CTX_set_session_id_context(context, SESSION_ID_CONTEXT, sizeof SESSION_ID_CONTEXT - 1);
    }

    SharedContext getSSLContext() {
        std::vector<std::string> suites;
        try {
            suites = HttpServerModify::getCipherSuites();
        } catch (...) {
            log::commonLogger().exception("Failed to read the cipher suites.");
        }
        TlsServerSetup setup;
        setup.certificateFile = std::string(CERTIFICATE_FILE);
        setup.cipherSuites = std::move(suites);
        setup.logger = &log::commonLogger();
        SslCtxPtr made = TlsContext::makeServerContext(setup);
        // Without suites or a usable certificate there may be no context; createSocket then gives
        // up the start.
        if (!made) return nullptr;
        configureSessions(made.get());
        return SharedContext(made.release(), SslDeleter());
    }

    // The listening socket is bound before a certificate is made, so a port
    // in use fails the start at once rather than after the key generation.
    int createSocket(int listenPort, bool reInit) {
        // Returns a listening descriptor owned by the caller, or -1 with the socket already
        // closed. Only socket errors leave a detailed reason in threadResult; for other failures
        // initServer falls back to its general text.
        log::Logger& logger = log::commonLogger();
        std::vector<std::string> suites;
        try {
            suites = HttpServerModify::getCipherSuites();
        } catch (...) {
            logger.exception("Failed to read the cipher suites.");
        }
        if (suites.empty()) {
            logger.error("Failed to get cipher suites.");
            return -1;
        }
        int error = 0;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) error = errno;
        if (!error) {
            bool lingerSet = false;
            setLinger(fd, &lingerSet);
            if (!lingerSet) logger.debug("Socket server set SO_LINGER exception.");
            // Lets a restarted server bind the same port while connections of the previous one are
            // still in TIME_WAIT.
            const int one = 1;
            if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) error = errno;
        }
        if (!error) {
            const sockaddr_in address = loopback(listenPort);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) error = errno;
        }
        if (!error && ::listen(fd, maxLink) != 0) error = errno;
        if (error) {
            logThrottled(logger, log::Level::Error, "Socket server run failed.");
            // For a port in use on Linux this holds 98 and "Socket server start failed. Address
            // already in use."
            setThreadResult(toPrintedText(
                Value::array({error, "Socket server start failed. " + errnoText(error) + "."})));
            if (fd >= 0) ::close(fd);
            return -1;
        }
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        // With a requested port of 0 this is the only way to learn which port the kernel chose.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) listeningPort = ntohs(bound.sin_port);

        SharedContext context;
        {
            std::lock_guard lock(stateMutex);
            context = sslContext;
        }
        // A restart inside the same process keeps key and certificate, so clients need not read a
        // new file and their sessions remain valid.
        if (reInit && context) {
            logger.info("Use previous ssl context.");
        } else {
            const std::string certificate = installPath(std::string(CERTIFICATE_FILE));
            // The old certificate goes away before the new one is made. Clients take the missing
            // file as a sign of a fresh start and wait for the next one. A file that was not there
            // is no error.
            if (::unlink(certificate.c_str()) != 0 && errno != ENOENT) {
                logger.warning("Failed to delete %s.", certificate);
            }
            context = getSSLContext();
            if (!context) {
                logger.error("Failed to get ssl context.");
                ::close(fd);
                return -1;
            }
            std::lock_guard lock(stateMutex);
            sslContext = context;
        }
        // Applied to a reused context too, so a change of the configured suites takes effect on a
        // restart that keeps the certificate.
        if (SSL_CTX_set_cipher_list(context.get(), TlsContext::cipherList(suites).c_str()) != 1) {
            ERR_clear_error();
            logger.error("Failed to get cipher suites.");
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // [fd, peer, local] of one accepted loopback connection; fd -1 otherwise.
    struct Accepted {
        int fd = -1;
        sockaddr_in peer{};
        sockaddr_in local{};
    };

    // Waits without a time limit for a connection or a stop. An fd of -1 means there is nothing to
    // serve, and the loop in start then looks at stopSocket again.
    Accepted socketAccept(int listenFd) {
        log::Logger& logger = log::commonLogger();
        Accepted accepted;
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & POLLIN)) return accepted;
        socklen_t length = sizeof accepted.peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&accepted.peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // Harmless cases, such as a client that left between poll and accept, go back to the
            // loop without a log entry.
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) return accepted;
            logThrottled(logger, log::Level::Error, "Failed to accept SSLSocket.");
            // Out of descriptors or memory: give the system a moment rather
            // than spinning on a listener that stays readable.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) pause(options.acceptPause);
            return accepted;
        }
        char text[INET_ADDRSTRLEN] = {};
        if (accepted.peer.sin_family != AF_INET || !channel::isLoopbackAddress(accepted.peer.sin_addr)) {
            ::inet_ntop(AF_INET, &accepted.peer.sin_addr, text, sizeof text);
            logger.error("Host: %s is invalid.", std::string(text));
            ::close(fd);
            return accepted;
        }
        // The local end is needed along with the peer's, as the two addresses together identify
        // the connection when its owner is looked up.
        length = sizeof accepted.local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&accepted.local), &length);
        bool lingerSet = false;
        setLinger(fd, &lingerSet);
        if (!lingerSet) logger.debug("Socket set SO_LINGER failed.");
        setNoDelay(fd);
        // Filled in last, so each earlier return reports no connection.
        accepted.fd = fd;
        return accepted;
    }

    static void onInfo(const SSL* ssl, int where, int ret) {
        // OpenSSL calls this for many events; only alerts received from the peer matter here. The
        // value holds the level in the high byte and the description in the low one: 0x0230 is a
        // fatal alert, and 0x30 is 48, unknown CA.
        if (!(where & SSL_CB_READ_ALERT)) return;
        if (auto* alert = static_cast<int*>(SSL_get_app_data(ssl))) *alert = ret & 0xff;
    }

    // Serves one connection from handshake to close on its own thread and takes over the accepted
    // descriptor. Each connection carries one request and one reply.
    void dealRequest(Accepted accepted, const Callback& callback) {
        log::Logger& logger = log::commonLogger();
        SharedContext context;
        std::optional<uid_t> agent;
        {
            // Takes copies, so a restart that replaces context or agent does not disturb this
            // connection.
            std::lock_guard lock(stateMutex);
            context = sslContext;
            agent = agentUid;
        }
        Peer peer;
        peer.uid = channel::loopbackPeerUid(accepted.peer, accepted.local);
        // Trusted means that the owner of the peer socket is known and is either root or the agent
        // user. An owner that cannot be found is not trusted, and the callback receives this
        // verdict with the request.
        peer.trusted = peer.uid && (*peer.uid == 0 || (agent && *peer.uid == *agent));

        SSL* ssl = context ? SSL_new(context.get()) : nullptr;
        if (!ssl) {
            ::close(accepted.fd);
            ERR_clear_error();
            return;
        }
        // Lives on this stack and is written by onInfo through the app data. It is declared before
        // the stream, so it outlives the stream on every way out.
        int receivedAlert = -1;
        SSL_set_app_data(ssl, &receivedAlert);
        SSL_set_info_callback(ssl, &Impl::onInfo);
        auto stream = std::make_unique<TlsStream>(accepted.fd, ssl);

        // Handshake and reading the request share this limit, so a client that sends slowly cannot
        // hold the thread beyond it; a stop ends the wait earlier.
        const Deadline deadline = std::chrono::steady_clock::now() + options.ioTimeout;
        if (stream->handshake(true, deadline, stopFd) != IoResult::Ok) {
            logThrottled(logger, log::Level::Error, "SSL Error.");
            // Only alerts from trusted peers count, so another local user who refuses the
            // certificate does not raise the flag for the whole server.
            if (peer.trusted && (receivedAlert == ALERT_UNKNOWN_CA || receivedAlert == ALERT_BAD_CERTIFICATE ||
                                 receivedAlert == ALERT_CERTIFICATE_UNKNOWN)) {
                certificateError = true;
            }
            SSL_set_info_callback(ssl, nullptr);
            // Leaves without clearing the blocked flag: a failed handshake is no proof that the
            // channel works.
            return;
        }
        SSL_set_info_callback(ssl, nullptr);
        SSL_set_app_data(ssl, nullptr);
        try {
            std::string request;
            const IoResult read =
                stream->receiveSocketMessage(request, deadline, options.requestLimit, stopFd, &requestBudget);
            if (read == IoResult::TooLong || read == IoResult::OverBudget) {
                if (read == IoResult::TooLong) logThrottled(logger, log::Level::Error, "Request data is too long.");
                else logThrottled(logger, log::Level::Error, "Too much request data is being read.");
                refuseRequest(*stream, deadline);
            } else {
                // Ends in the catch below, which logs it; the connection is still closed in the
                // usual way afterwards.
                if (read != IoResult::Ok) throw std::runtime_error("request not read");
                const Value result = callback(request, peer);
                std::string bytes = channel::encodeMessage(replyText(result));
                // The result is swapped for a short 500 error, so the client gets an answer it can
                // read instead of a message over the limit.
                if (bytes.size() >= maxDataLen) {
                    logger.error("Response data is too long(%d).", static_cast<int64_t>(bytes.size()));
                    bytes = channel::encodeMessage(
                        replyText(CommonMethods::getJsonError(500, std::string(RESPONSE_TOO_LONG_TEXT))));
                }
                // The reply gets a fresh time limit, because the callback may have used up the one
                // set at the start.
                if (stream->writeAll(bytes, std::chrono::steady_clock::now() + options.ioTimeout) != IoResult::Ok) {
                    throw std::runtime_error("reply not sent");
                }
            }
        } catch (...) {
            if (ErrMsgDict::isNeedWriteLog("Deal request failed.")) logger.exception("Deal request failed.");
        }
        const TlsStream::CloseResult closed = stream->closeConnection();
        if (closed.shutdownError != 0) log::httpLogger().debug("Request socket shutdown failed.");
        if (closed.closeError != 0) log::httpLogger().error("Deal request socket close failed.");
        // Reached after a completed handshake even if the request was refused or the callback
        // threw, as the channel itself has then been shown to work.
        setBlocked(false);
    }

    // The answer to a request that is not read whole; the rest of it is
    // read and dropped, so that the close does not reset the answer away.
    void refuseRequest(TlsStream& stream, Deadline deadline) {
        const std::string bytes =
            channel::encodeMessage(replyText(CommonMethods::getJsonError(400, std::string(REQUEST_INVALID_TEXT))));
        // If the answer could not be written there is nothing to protect, and the rest of the
        // input is left unread.
        if (stream.writeAll(bytes, std::chrono::steady_clock::now() + options.ioTimeout) == IoResult::Ok) {
            stream.discardInput(deadline, stopFd);
        }
    }

    void startConnection(Accepted accepted, const Callback& callback) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(connectionsMutex);
        // Join the connections that have ended, so the list stays short.
        for (auto it = connections.begin(); it != connections.end();) {
            // The flag is set at the end of the thread's work, so this join returns almost at once
            // and does not hold up accepting.
            if (it->done->load()) {
                it->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        // The thread keeps the Impl alive through this pointer, and it gets its own copies of the
        // callback and the flag.
        auto self = shared_from_this();
        connections.push_back({std::thread([self, accepted, callback, done] {
                                   // An exception leaving a thread function would end the process,
                                   // so whatever is thrown stops here.
                                   try {
                                       self->dealRequest(accepted, callback);
                                   } catch (...) {
                                       log::commonLogger().exception("Deal request failed.");
                                   }
                                   done->store(true);
                               }),
                               done});
    }

    void joinConnections() {
        std::list<Connection> all;
        {
            std::lock_guard lock(connectionsMutex);
            // The list is moved out first, so the mutex is not held while waiting for callbacks
            // that may take long.
            all.swap(connections);
        }
        for (auto& connection : all) connection.thread.join();
    }

    // Body of the server thread: opens the listener, reports it to the waiting initServer, accepts
    // until a stop and closes again. Both ways out go through finishThread.
    void start(int listenPort, Callback callback, bool reInit) {
        log::Logger& logger = log::commonLogger();
        const int fd = createSocket(listenPort, reInit);
        if (fd < 0) {
            finishThread();
            return;
        }
        {
            std::lock_guard lock(listenMutex);
            listenSock = fd;
        }
        {
            std::lock_guard lock(stateMutex);
            listening = true;
        }
        stateCv.notify_all();
        try {
            while (!stopSocket) {
                Accepted accepted = socketAccept(fd);
                if (accepted.fd < 0) continue;
                startConnection(accepted, callback);
                // Limits how fast connections are taken on; a stop cuts the pause short.
                pause(options.acceptPause);
            }
        } catch (const std::exception& error) {
            logThrottled(logger, log::Level::Error, "Socket server run failed.");
            setThreadResult(toPrintedText(
                Value::array({1, std::string("Socket server encountered exception. ") + error.what() + "."})));
        }
        pause(options.exitPause);
        log::Logger& http = log::httpLogger();
        http.info("Socket server exit start");
        {
            std::lock_guard lock(listenMutex);
            // Already -1 if checkSocketChannel closed the listener during a recovery.
            if (listenSock >= 0) {
                if (::close(listenSock) == 0) http.info("SSLSock closed");
                else http.error("Socket server close failed.");
                listenSock = -1;
            }
        }
        http.info("Socket server exit end");
        finishThread();
    }

    void finishThread() {
        {
            // Although the flag is atomic, it changes under the mutex of stateCv; otherwise
            // initServer could test it, miss the notification and sleep on until its wait runs
            // out.
            std::lock_guard lock(stateMutex);
            serverRunning = false;
        }
        stateCv.notify_all();
        // Wakes the check thread from its interval, so that it ends together with the server.
        checkStop.request();
    }

    // Every interval sets the blocked flag and expects a finished connection to clear it before
    // the next look. An interval without any traffic therefore counts as blocked too.
    void checkSocketChannel() {
        log::Logger& logger = log::commonLogger();
        while (serverRunning && !stopSocket) {
            if (checkStop.waitFor(*options.clock, CHECK_SOCKET_INTERVAL)) break;
            if (!serverRunning || stopSocket) break;
            if (blocked()) {
                // Once the limit is reached the server is left running and only the log entry
                // repeats, until a connection clears the flag and the count starts over.
                if (socketRecoverCnt >= SOCKET_RECOVER_MAX_CNT) {
                    logger.error("The count of consecutive recover has reached the max count.");
                    continue;
                }
                logger.error("Server found that socket channel is blocked.");
                ++socketRecoverCnt;
                // The stop comes before the shutdown, so the accept loop finds stopSocket set when
                // the closing listener wakes it.
                signalStop();
                {
                    std::lock_guard lock(listenMutex);
                    if (listenSock >= 0) {
                        if (::shutdown(listenSock, SHUT_RDWR) == 0) {
                            logger.info("Server listen socket shutdown successfully.");
                        } else {
                            logger.error("Server listen socket shutdown failed: %s", errnoText(errno));
                        }
                        if (::close(listenSock) == 0) logger.info("Server listen socket close successfully.");
                        else logger.error("Server listen socket close failed: %s", errnoText(errno));
                        listenSock = -1;
                    }
                }
                logger.info("Recover socket server, check socket channel exit.");
                // This thread only stops the server and does not start it again; that takes a new
                // call to initServer. The recovery count survives such a call.
                return;
            }
            if (socketRecoverCnt != 0) logger.info("Socket channel is recovered successfully.");
            socketRecoverCnt = 0;
            // Sets the flag for the next interval; it has to come after the test above.
            setBlocked(true);
        }
    }
};

Server::Server() : Server(Options{}) {}
// Shared ownership rather than a unique pointer, because the threads hold the Impl as well.
Server::Server(Options options) : impl_(std::make_shared<Impl>(options)) {}

// Blocks until both server threads and all connections have ended. The stop interrupts their
// waiting for input, but a running callback is allowed to finish.
Server::~Server() {
    stopServer();
    std::lock_guard lock(impl_->startMutex);
    if (impl_->socketServerThread.joinable()) impl_->socketServerThread.join();
    if (impl_->checkThread.joinable()) impl_->checkThread.join();
    impl_->joinConnections();
}

Server& Server::process() {
    static Server* server = new Server();  // lives as long as the process
    return *server;
}

// Starts the server and waits for the outcome of binding and certificate creation. The mutex makes
// simultaneous starts take turns.
ResultPair Server::initServer(const Value& port, Callback callback, bool reInit) {
    ignoreSigpipe();
    Impl& impl = *impl_;
    std::lock_guard startLock(impl.startMutex);
    impl.stopSocket = false;
    // Port 0 is accepted here, and the kernel then picks a free port that boundPort reports.
    if (!port.is_number_integer() || port.get<int64_t>() < 0 || port.get<int64_t>() > 65535) {
        return {1, "Port is invalid."};
    }
    if (!callback) return {1, "Function is invalid."};

    // A server that still runs is stopped first, so two loops never share the state.
    if (impl.serverRunning) impl.signalStop();
    // Both threads must be gone before the stop signal is cleared below, or one of them could miss
    // it and keep running beside the new ones.
    if (impl.socketServerThread.joinable()) impl.socketServerThread.join();
    if (impl.checkThread.joinable()) impl.checkThread.join();
    impl.clearStopSignal();
    impl.stopSocket = false;
    impl.port = static_cast<int>(port.get<int64_t>());
    // Read before the lock is taken, as it involves the configuration and the user database. A
    // changed agent user takes effect at the next start.
    const std::optional<uid_t> agent = agentUserId();
    {
        std::lock_guard lock(impl.stateMutex);
        impl.threadResult.reset();
        impl.listening = false;
        impl.agentUid = agent;
        // Must be true before the thread starts, because the wait below takes false as a failed
        // start.
        impl.serverRunning = true;
    }
    auto self = impl_;
    impl.socketServerThread = std::thread([self, callback, reInit] {
        try {
            self->start(self->port, callback, reInit);
        } catch (...) {
            log::commonLogger().exception("Socket server run failed.");
            self->finishThread();
        }
    });
    bool running = false;
    {
        std::unique_lock lock(impl.stateMutex);
        // Ends as soon as the listener is ready or the thread has given up. If startWait runs out
        // first while the thread is still working, the start counts as successful.
        impl.stateCv.wait_for(lock, impl.options.startWait, [&] { return impl.listening || !impl.serverRunning; });
        running = impl.serverRunning;
    }
    if (running) {
        impl.checkThread = std::thread([self] {
            try {
                self->checkSocketChannel();
            } catch (...) {
                log::commonLogger().exception("Socket channel check failed.");
            }
        });
        log::commonLogger().info("Socket server check thread starts successfully.");
        return {0, "Socket server start successfully."};
    }
    std::lock_guard lock(impl.stateMutex);
    // The detailed text exists only where the thread stored one; otherwise the general message
    // below is used.
    if (impl.threadResult) return {1, *impl.threadResult};
    return {1, "Socket server start failed."};
}

// Only asks for the stop and returns at once. The threads are joined by the next initServer or by
// the destructor.
void Server::stopServer() {
    if (impl_->serverRunning) impl_->signalStop();
}

bool Server::isRunning() const { return impl_->serverRunning; }
bool Server::getKELOCertificateError() const { return impl_->certificateError; }
bool Server::getSocketBlocked() const { return impl_->blocked(); }
void Server::setSocketBlocked(bool blocked) { impl_->setBlocked(blocked); }
// Marks the channel as blocked again, so a connection has to finish before the next check.
void Server::resetSocketBlockFlag() { impl_->setBlocked(true); }
int Server::getSocketRecoverCnt() const { return impl_->socketRecoverCnt; }
// Keeps the last bound port after a stop, so it does not tell whether the server is still
// listening.
int Server::boundPort() const { return impl_->listeningPort; }

}  // namespace kelo::KeloSocket
