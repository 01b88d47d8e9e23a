/*
 * Copies single files over SFTP with a password login and answers size and link queries, with a
 * fresh connection for each query or attempt. setAttr stores server and login in fields_ under
 * mutex_; each operation works on a snapshot, so clearAttr or a new setAttr does not disturb one
 * under way. connect goes through socket, handshake, host key check, login and SFTP session in
 * that order, and the Connection destructor undoes whatever part was reached. Failures travel as
 * an Outcome: its failure kind steers retries, its cause and detail feed the log.
 */
#include "lib/common/transfer/SftpProcess.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/process/LazyLibrary.h"
#include "lib/common/foundation/values/ConstCommon.h"
#include "lib/common/foundation/values/Exceptions.h"
#include "lib/common/foundation/values/Format.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelo {
namespace {

log::Logger& logger() { return log::commonLogger(); }

// libssh (with Kerberos below it) is opened at the first transfer; the
// collector service rarely makes one.
LazyLibrary& sshLibrary() {
    // The object is never destroyed, so the library stays usable for connections closed late
    // during process exit.
    static auto& library = *new LazyLibrary(KELO_LIBSSH_SONAME);
    return library;
}
// connect calls load() before its first use of this macro. If loading fails, the session pointers
// are still null, and the null checks in Connection and sshSocketClose keep the destructor from
// calling into the library.
#define SSH(fn) KELO_LAZY_CALL(sshLibrary(), fn)

constexpr size_t COPY_BLOCK = 64 * 1024;

// The library writes nothing of its own: no level, and a callback that
// drops whatever it would still hand out. Its default cipher set needs no
// algorithm of OpenSSL's legacy provider, so that provider is never loaded.
void dropLibraryLog(int, const char*, const char*, void*) {}

void initLibraryOnce() {
    // The initialisation of a local static runs once, and other threads arriving meanwhile wait
    // until it has finished.
    static const bool done = [] {
        SSH(ssh_init)();
        SSH(ssh_set_log_level)(SSH_LOG_NOLOG);
        SSH(ssh_set_log_callback)(&dropLibraryLog);
        return true;
    }();
    (void)done;
}

std::optional<int64_t> portNumber(const Value& port) {
    // Accepts an integer or a text that is wholly a decimal number: "22" gives 22, while "", " 22"
    // and "22a" give none. The range is not checked here, so "-5" gives -5 and connect refuses it
    // later.
    if (port.is_number_integer()) return port.get<int64_t>();
    if (!port.is_string()) return std::nullopt;
    const std::string& text = port.get_ref<const std::string&>();
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use and still reports success, so
    // comparing the end is what refuses "22a".
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The host key store's name for a server: the address without a scope, in
// brackets with the port unless the port is 22 (the form ssh-keyscan
// prints, so that an administrator can seed the file).
std::string keyName(const std::string& server, int64_t port) {
    // For an address A given as A%eth0, port 2222 gives [A]:2222 and port 22 gives plain A. The
    // scope is dropped because an interface name means something on this machine only.
    const std::string address = server.substr(0, server.find('%'));
    if (port == 22) return address;
    return "[" + address + "]:" + std::to_string(port);
}

// Connects a TCP socket within the time limit; the socket or -1 with errno.
int connectWithin(const sockaddr* address, socklen_t length, std::chrono::seconds limit) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the wait.
    // The socket is set back to blocking before it is returned.
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc = ::connect(fd, address, length);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        do {
            rc = ::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
        } while (rc < 0 && errno == EINTR);
        // poll leaves errno alone when it runs out of time; connectCause needs ETIMEDOUT to name
        // the cause.
        if (rc == 0) errno = ETIMEDOUT;
        if (rc > 0) {
            // A socket becomes writable after a refused connect as well as after a successful one;
            // only SO_ERROR tells them apart.
            int error = 0;
            socklen_t size = sizeof error;
            rc = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 ? 0 : -1;
            if (error != 0) errno = error;
        } else {
            rc = -1;
        }
    }
    if (rc != 0) {
        // close may overwrite errno, which the caller reads to learn why the connect failed.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The text to resolve: a scope counts only for a link-local address; on
// any other the resolver refuses an interface name.
std::string resolvable(const std::string& host) {
    // setAttr adds the configured scope to any IPv6 address without one; here it is taken off
    // again where it does not apply. With eth0, a global address A%eth0 becomes A, while a
    // link-local one keeps its suffix. A text that is no IPv6 literal passes unchanged.
    const size_t percent = host.find('%');
    if (percent == std::string::npos) return host;
    in6_addr address{};
    if (::inet_pton(AF_INET6, host.substr(0, percent).c_str(), &address) != 1) return host;
    if (IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_MC_LINKLOCAL(&address)) return host;
    return host.substr(0, percent);
}

// The first TCP address of the host (numeric port) in that family.
bool resolve(const std::string& host, int64_t port, int family, sockaddr_storage& address, socklen_t& length) {
    // On failure address and length are left as they were. Only the first entry of the returned
    // list is used.
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return false;
    // The length is capped at the caller's buffer, so the copy below cannot run past it.
    length = static_cast<socklen_t>(std::min<size_t>(sizeof address, found->ai_addrlen));
    std::memcpy(&address, found->ai_addr, length);
    ::freeaddrinfo(found);
    return true;
}

std::string systemError(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

using Steady = std::chrono::steady_clock;

bool mentions(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// One SSH connection with its SFTP session; everything closed with it.
struct SftpProcess::Connection {
    // The members start as null or -1, so the destructor can run after any step of connect, even
    // one that opened nothing.
    ssh_session ssh = nullptr;
    int fd = -1;
    bool handed = false;  // the session uses the socket
    sftp_session sftp = nullptr;

    ~Connection() {
        // Until the session has been given the socket, nobody else would close it. Setting fd to
        // -1 afterwards keeps sshSocketClose from touching the number again.
        if (!handed && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        sshSocketClose(ssh, fd, sftp);
    }
    const char* error() const { return ssh != nullptr ? SSH(ssh_get_error)(ssh) : ""; }
    // The session itself failed (closed, broken, timed out), not a request.
    bool sessionBroken() const {
        // The null test has to come first: without a session there may be no loaded library to
        // ask.
        return ssh == nullptr || SSH(ssh_get_error_code)(ssh) == SSH_FATAL || !SSH(ssh_is_connected)(ssh);
    }
    // Why the session failed in a call that began at `since`: a wait that
    // ran out (every blocking read is bounded by the banner's time-out), or a
    // connection that the server or the network ended.
    Cause failedCause(Steady::time_point since, bool established) const {
        // The text is searched because the error code does not tell these cases apart. Time-out is
        // tested first, so a call that lasted BANNER_TIMEOUT or longer counts as one even if its
        // text says the connection was closed.
        const std::string text = error();
        if (mentions(text, "Timeout") || mentions(text, "timed out") || Steady::now() - since >= BANNER_TIMEOUT)
            return Cause::TimedOut;
        // established is false for ssh_connect: a failed handshake leaves no connected session, so
        // the last test would otherwise call each such failure a lost connection.
        if (mentions(text, "Socket error") || mentions(text, "closed") || mentions(text, "disconnect") ||
            mentions(text, "EOF") || (established && ssh != nullptr && !SSH(ssh_is_connected)(ssh)))
            return Cause::ConnectionLost;
        return Cause::Session;
    }
    // A failed SFTP request: of the session, or the server's answer about the
    // file.
    Outcome requestFailed(Steady::time_point since) const {
        // This choice decides on a retry: sftpDownloadFile repeats after Failure::Session but
        // gives up at once on Failure::File.
        if (sessionBroken()) return {Failure::Session, error(), failedCause(since, true)};
        std::string detail = error();
        // Only these two server codes get a text of their own; for others the session's error text
        // stays, which may be empty.
        if (sftp != nullptr) {
            const int code = SSH(sftp_get_error)(sftp);
            if (code == SSH_FX_NO_SUCH_FILE) detail = "no such file";
            else if (code == SSH_FX_PERMISSION_DENIED) detail = "permission denied";
        }
        return {Failure::File, detail, Cause::RemoteFile};
    }
};

namespace {

std::string causeText(SftpProcess::Cause cause) {
    using Cause = SftpProcess::Cause;
    // Cause::Session leaves the switch and shares the general text below.
    switch (cause) {
        case Cause::AuthRefused: return "authentication refused";
        case Cause::ConnectRefused: return "connection refused";
        case Cause::ConnectionLost: return "connection lost";
        case Cause::TimedOut: return "time-out";
        case Cause::SizeBound: return "size bound";
        case Cause::HostKey: return "host key changed";
        case Cause::RemoteFile: return "refused by the server";
        case Cause::LocalFile: return "local file error";
        case Cause::Session: break;
    }
    return "SSH session failed";
}

// A failed connect as the log names it.
SftpProcess::Cause connectCause(int error) {
    // Other errors, such as an unreachable network, are logged under the general session text; the
    // detail beside it still carries the system's own message.
    if (error == ECONNREFUSED) return SftpProcess::Cause::ConnectRefused;
    if (error == ETIMEDOUT) return SftpProcess::Cause::TimedOut;
    return SftpProcess::Cause::Session;
}

}  // namespace

// Of the fields only host and port are written, so the user name and password stay out of the log.
void SftpProcess::logCause(std::string_view operation, const Fields& fields, const std::string& path,
                           const Outcome& outcome) {
    logger().error("SFTP %s of %s on %s:%d failed: %s (%s).", operation, path, fields.host, fields.port,
                   causeText(outcome.cause), outcome.detail);
}

SftpProcess::~SftpProcess() { clearAttr(); }

// The stores go through volatile because the compiler could otherwise drop them as dead; clear
// alone only resets the length and leaves the characters in memory.
void SftpProcess::wipe(std::string& secret) {
    volatile char* p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

// Reports failure in two ways: a bad port throws InvalidValueError when the address has no colon,
// while any failure in the IPv6 branch gives false. fields_ is replaced only at the end, so after
// a failed call the earlier settings still stand.
bool SftpProcess::setAttr(const Value& inputHost, const Value& inputPort, const Value& Username,
                          const Value& Password) {
    const std::string address = inputHost.is_string() ? inputHost.get<std::string>() : std::string();
    Fields fields;
    fields.loginUserName = Username.is_string() ? Username.get<std::string>() : std::string();
    fields.loginPassword = Password.is_string() ? Password.get<std::string>() : std::string();
    // The colon alone decides the family. Host names have none, so they take the IPv4 branch and
    // are looked up later, in connect.
    if (address.find(':') == std::string::npos) {
        const auto port = portNumber(inputPort);
        if (!port) {
            // Wiped by hand before leaving, since destroying a string frees its memory without
            // clearing it.
            wipe(fields.loginPassword);
            throw InvalidValueError(kelo::format("invalid literal for int(): %r", inputPort));
        }
        fields.host = address;
        fields.port = *port;
        fields.ipVersion = 4;
        logger().debug("SFTP server host:%s, port:%s", fields.host, fields.port);
    } else {
        try {
            const auto port = portNumber(inputPort);
            // Caught a few lines below, so for an IPv6 address a bad port ends in false and not in
            // an exception for the caller.
            if (!port) throw InvalidValueError("port");
            // Kelo_nicIndex is read only if Kelo_nic is absent or empty. With Kelo_nic set to
            // eth0, an address A becomes A%eth0.
            std::optional<std::string> scope = CommonMethods::getConfigValue(ConstCommon::SECTION_NAME, "Kelo_nic");
            if (!scope || scope->empty())
                scope = CommonMethods::getConfigValue(ConstCommon::SECTION_NAME, "Kelo_nicIndex");
            // A scope given with the address is kept: a second one would make
            // the text no address at all.
            fields.host = address;
            if (address.find('%') == std::string::npos && scope && !scope->empty()) fields.host += "%" + *scope;
            fields.port = *port;
            fields.ipVersion = 6;
            logger().debug("SFTP server host:%s, port:%s", fields.host, fields.port);
            sockaddr_storage resolved{};
            socklen_t length = 0;
            // An IPv6 address is resolved once, here, and connect reuses the stored result; the
            // other branch resolves anew at each connect.
            if (!resolve(resolvable(fields.host), fields.port, AF_INET6, resolved, length)) {
                logger().error("There is no IPv6 address configured for %s", fields.host);
                wipe(fields.loginPassword);
                return false;
            }
            // The lookup asked for AF_INET6 only, so the storage holds a sockaddr_in6, with the
            // scope as its number.
            fields.sockaddr = *reinterpret_cast<const sockaddr_in6*>(&resolved);
        } catch (const std::exception&) {
            logger().error("SftpProcess setAttr has exception.");
            wipe(fields.loginPassword);
            return false;
        }
    }
    // By default the key is kept under the address as given, without the scope added above.
    // setHostKeyServer may replace both values afterwards.
    fields.keyServer = address;
    fields.keyPort = fields.port;
    std::lock_guard lock(mutex_);
    // The old password is wiped before the assignment, which could otherwise release its memory
    // with the characters still in it.
    wipe(fields_.loginPassword);
    fields_ = std::move(fields);
    return true;
}

// Must follow setAttr, which replaces all fields and with them this name. A port that is no number
// is kept as 0, which connect and checkHostKey take as "use the connection's port".
void SftpProcess::setHostKeyServer(const std::string& server, const Value& port) {
    std::lock_guard lock(mutex_);
    fields_.keyServer = server;
    fields_.keyPort = portNumber(port).value_or(0);
}

// An operation already running goes on with its snapshot; one started afterwards finds an empty
// host and fails as not set up.
void SftpProcess::clearAttr() {
    std::lock_guard lock(mutex_);
    wipe(fields_.loginPassword);
    fields_ = Fields{};
}

std::string SftpProcess::host() const {
    std::lock_guard lock(mutex_);
    return fields_.host;
}
int64_t SftpProcess::port() const {
    std::lock_guard lock(mutex_);
    return fields_.port;
}
int SftpProcess::ipVersion() const {
    std::lock_guard lock(mutex_);
    return fields_.ipVersion;
}
// True only after a successful setAttr with an IPv6 address, until clearAttr or another setAttr
// replaces the fields.
bool SftpProcess::hasSockaddr() const {
    std::lock_guard lock(mutex_);
    return fields_.sockaddr.has_value();
}

// The lock is held for the copy only, so a slow network call never blocks setAttr, clearAttr or
// the getters.
SftpProcess::Fields SftpProcess::snapshot() const {
    std::lock_guard lock(mutex_);
    return fields_;
}

// Takes null or -1 for parts that were never opened. The order is SFTP session, SSH session,
// socket.
void SftpProcess::sshSocketClose(ssh_session_struct* ssh, int sf, sftp_session_struct* transportObj) {
    // The SFTP session lives on the transport, so it goes first.
    try {
        if (transportObj != nullptr) SSH(sftp_free)(transportObj);
    } catch (...) {
        logger().error("Transport close has exception.");
    }
    // The library closes a socket it was handed when the socket fails, and
    // leaves it open otherwise: the socket is closed here only while its
    // number still names the same socket, never a number another thread
    // got since. A session that no longer holds it has closed it: its number
    // is not even looked at.
    struct stat socketId {};
    // Has to be worked out while the session still exists, because ssh_get_fd reads from it. The
    // device and inode noted here identify the socket after the session is freed.
    bool ours = sf >= 0 && (ssh == nullptr || SSH(ssh_get_fd)(ssh) == sf) && ::fstat(sf, &socketId) == 0;
    try {
        if (ssh != nullptr) {
            SSH(ssh_disconnect)(ssh);
            SSH(ssh_free)(ssh);
        }
    } catch (...) {
        logger().error("SSH close has exception.");
    }
    struct stat now {};
    // If the library closed descriptor 7 and another thread was then given 7, device and inode no
    // longer match and the close is skipped.
    ours = ours && ::fstat(sf, &now) == 0 && now.st_dev == socketId.st_dev && now.st_ino == socketId.st_ino;
    if (ours && ::close(sf) != 0) logger().error("SF close has exception.");
}

// Fills the caller's connection step by step and returns at the first failure; what was opened so
// far is closed by the Connection destructor. An Outcome with Failure::None means the SFTP session
// is ready.
SftpProcess::Outcome SftpProcess::connect(const Fields& fields, Connection& connection) {
    // Loading has to succeed first, since initLibraryOnce already calls into the library.
    if (!sshLibrary().load()) return {Failure::Session, sshLibrary().error()};
    initLibraryOnce();
    // Catches a client that was never set up or has been cleared, and port values such as 0 or
    // 70000 that portNumber lets through.
    if (fields.host.empty() || fields.port <= 0 || fields.port > 65535) return {Failure::Session, "not set up"};
    // The agent opens the socket itself for both families, so that the
    // library's host and port can name the server the key is kept under.
    if (fields.ipVersion == 6) {
        if (!fields.sockaddr) return {Failure::Connect6, "no address"};
        connection.fd = connectWithin(reinterpret_cast<const sockaddr*>(&*fields.sockaddr), sizeof(sockaddr_in6),
                                      CONNECT_TIMEOUT);
        if (connection.fd < 0) {
            // Saved first, because building the message may change errno before the cause is
            // derived from it.
            const int error = errno;
            return {Failure::Connect6, systemError("connect"), connectCause(error)};
        }
    } else {
        sockaddr_storage address{};
        socklen_t length = 0;
        // Resolved at each attempt, so a retry can reach a different address than the one before.
        if (!resolve(fields.host, fields.port, AF_INET, address, length))
            return {Failure::Session, "cannot resolve the server"};
        connection.fd = connectWithin(reinterpret_cast<const sockaddr*>(&address), length, CONNECT_TIMEOUT);
        if (connection.fd < 0) {
            const int error = errno;
            return {Failure::Session, systemError("connect"), connectCause(error)};
        }
    }

    connection.ssh = SSH(ssh_new)();
    if (connection.ssh == nullptr) return {Failure::Session, "no session"};
    const int verbosity = SSH_LOG_NOLOG;
    // ssh_options_set reads the values through untyped pointers, so the types of these variables
    // matter; a narrower one would be read past its end.
    const long timeout = BANNER_TIMEOUT.count();
    // With a port mapping the socket leads to the mapped port, while the library is told the port
    // of the requested server. Both pairs are the same when setHostKeyServer was not called.
    const int port = static_cast<int>(fields.keyPort > 0 ? fields.keyPort : fields.port);
    const bool noConfig = false;
    const std::string keyServer = fields.keyServer.substr(0, fields.keyServer.find('%'));
    socket_t fd = connection.fd;
    // Turning PROCESS_CONFIG off keeps ssh configuration files from altering the options set here.
    // The descriptor comes last: if an earlier option fails, the session does not hold the socket
    // yet and the Connection destructor closes it.
    if (SSH(ssh_options_set)(connection.ssh, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
        SSH(ssh_options_set)(connection.ssh, SSH_OPTIONS_PROCESS_CONFIG, &noConfig) != SSH_OK ||
        SSH(ssh_options_set)(connection.ssh, SSH_OPTIONS_HOST, keyServer.c_str()) != SSH_OK ||
        SSH(ssh_options_set)(connection.ssh, SSH_OPTIONS_PORT, &port) != SSH_OK ||
        SSH(ssh_options_set)(connection.ssh, SSH_OPTIONS_USER, fields.loginUserName.c_str()) != SSH_OK ||
        SSH(ssh_options_set)(connection.ssh, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
        SSH(ssh_options_set)(connection.ssh, SSH_OPTIONS_FD, &fd) != SSH_OK)
        return {Failure::Session, connection.error()};
    connection.handed = true;
    // Restarted before each blocking step, so that failedCause measures that step alone and not
    // the whole set-up.
    auto since = Steady::now();
    if (SSH(ssh_connect)(connection.ssh) != SSH_OK)
        return {Failure::Session, connection.error(), connection.failedCause(since, false)};

    // Must stay ahead of the login: a server whose key has changed is turned away before the
    // password is sent to it.
    Outcome trusted = checkHostKey(fields, connection.ssh);
    if (trusted.failure != Failure::None) return trusted;

    since = Steady::now();
    // A null user name makes the library take the one set through SSH_OPTIONS_USER.
    const int login = SSH(ssh_userauth_password)(connection.ssh, nullptr, fields.loginPassword.c_str());
    if (login != SSH_AUTH_SUCCESS) {
        // Denied, or accepted as one step of several: the server refused
        // this login; an error is the session's.
        const Cause cause = login == SSH_AUTH_DENIED || login == SSH_AUTH_PARTIAL ? Cause::AuthRefused
                                                                                   : connection.failedCause(since, true);
        return {Failure::Session, std::string("Authentication failed. ") + connection.error(), cause};
    }
    since = Steady::now();
    connection.sftp = SSH(sftp_new)(connection.ssh);
    if (connection.sftp == nullptr) return {Failure::Session, connection.error(), connection.failedCause(since, true)};
    if (SSH(sftp_init)(connection.sftp) != SSH_OK)
        return {Failure::Session, connection.error(), connection.failedCause(since, true)};
    return {};
}

// Compares the server's key with the one stored under its name. An unknown server is accepted and
// its key written down; a known one passes only with a stored key. Problems with the store itself
// are reported as Failure::HostKey too, which no caller retries.
SftpProcess::Outcome SftpProcess::checkHostKey(const Fields& fields, ssh_session_struct* ssh) {
    ssh_key key = nullptr;
    if (SSH(ssh_get_server_publickey)(ssh, &key) != SSH_OK || key == nullptr) return {Failure::Session, "no host key"};
    char* encoded = nullptr;
    const int exported = SSH(ssh_pki_export_pubkey_base64)(key, &encoded);
    const char* typeName = SSH(ssh_key_type_to_char)(SSH(ssh_key_type)(key));
    const std::string type = typeName != nullptr ? typeName : "";
    // Freed before the results are judged, so that no exit below has to do it; the type name is
    // already copied.
    SSH(ssh_key_free)(key);
    if (exported != SSH_OK || encoded == nullptr || type.empty()) {
        if (encoded != nullptr) SSH(ssh_string_free_char)(encoded);
        return {Failure::Session, "host key not readable"};
    }
    const std::string base64 = encoded;
    SSH(ssh_string_free_char)(encoded);

    // Uses the same fallback port as connect, so with a mapping the entry names the requested
    // server and stays valid when the mapped port changes.
    const std::string name = keyName(fields.keyServer, fields.keyPort > 0 ? fields.keyPort : fields.port);
    const std::string store = installPath(std::string(KNOWN_HOSTS_FILE));
    // O_APPEND puts a new entry at the end, whatever the file position. O_NOFOLLOW makes the open
    // fail if the store's path ends in a symbolic link, and a newly created store is open to its
    // owner only.
    const int fd = ::open(store.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        logger().error("The host key store %s cannot be opened.", store);
        return {Failure::HostKey, systemError("open"), Cause::LocalFile};
    }
    // One writer at a time across threads and processes; a reader sees
    // whole lines only.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string content;
    char block[4096];
    off_t offset = 0;
    ssize_t n;
    // Reads the whole store at explicit offsets; an interrupted read is simply repeated from the
    // same offset.
    while ((n = ::pread(fd, block, sizeof block, offset)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            content.append(block, static_cast<size_t>(n));
            offset += n;
        }
    }
    // All lines are looked at, so a server may have several: one old and one current key still
    // give a match. A key of another type than those stored counts as changed.
    bool known = false;
    bool matches = false;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string lineName, lineType, lineKey;
        // Skips comments, lines with fewer than three words and other servers; words after the
        // third are ignored.
        if (!(words >> lineName >> lineType >> lineKey) || lineName.front() == '#' || lineName != name) continue;
        known = true;
        if (lineType == type && lineKey == base64) matches = true;
    }
    Outcome outcome;
    if (matches) {
        // known and the same key
    } else if (known) {
        logger().error("The host key of %s differs from the one kept in %s; the connection is refused.", name, store);
        outcome = {Failure::HostKey, "host key changed", Cause::HostKey};
    } else {
        std::string entry = name + " " + type + " " + base64 + "\n";
        // A store edited by hand may lack its last line break; without this the new entry would be
        // glued to the final line and be lost as an entry of its own.
        if (!content.empty() && content.back() != '\n') entry.insert(entry.begin(), '\n');
        // The key must be written in full and flushed to disk before the server is accepted;
        // otherwise the connection is refused.
        if (::write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size()) || ::fsync(fd) != 0) {
            logger().error("The host key of %s cannot be stored in %s.", name, store);
            outcome = {Failure::HostKey, systemError("write"), Cause::LocalFile};
        } else {
            logger().info("The host key of %s is stored in %s.", name, store);
        }
    }
    ::close(fd);
    return outcome;
}

// The code carries the size itself, so 0 means an empty file and only -1 a failure. There is one
// attempt and no retry.
ResultPair SftpProcess::getRemoteFileSize(const std::string& remoteFilePath) const {
    const Fields fields = snapshot();
    Connection connection;
    Outcome outcome = connect(fields, connection);
    if (outcome.failure == Failure::None) {
        const auto since = Steady::now();
        // sftp_stat follows a symbolic link, so the size is that of its target.
        sftp_attributes attributes = SSH(sftp_stat)(connection.sftp, remoteFilePath.c_str());
        if (attributes != nullptr) {
            const auto size = static_cast<int64_t>(attributes->size);
            SSH(sftp_attributes_free)(attributes);
            return {size, std::string(SIZE_OK)};
        }
        outcome = connection.requestFailed(since);
        // Forced to File even if the session broke during the request, so that the transport
        // message below is logged only for a failed connect. The cause keeps the real reason for
        // the log.
        outcome.failure = Failure::File;
    }
    if (fields.ipVersion == 4 && outcome.failure != Failure::File) logger().error("The IPV4 SSH Transport has exception.");
    logger().error("Get remote file size has exception.");
    logCause("size query", fields, remoteFilePath, outcome);
    return {-1, std::string(SIZE_FAILED)};
}

// Code 0 is given only for an existing path that is no link. A link, a missing path and a failed
// connection all give -1 and differ in the text.
ResultPair SftpProcess::remoteFilePathIsLink(const std::string& remoteFilePath) const {
    const Fields fields = snapshot();
    Connection connection;
    Outcome outcome = connect(fields, connection);
    if (outcome.failure == Failure::None) {
        const auto since = Steady::now();
        // sftp_lstat looks at the path itself; sftp_stat would follow the link and never report
        // one.
        sftp_attributes attributes = SSH(sftp_lstat)(connection.sftp, remoteFilePath.c_str());
        if (attributes != nullptr) {
            const bool link = attributes->type == SSH_FILEXFER_TYPE_SYMLINK;
            SSH(sftp_attributes_free)(attributes);
            if (link) return {-1, std::string(PATH_IS_LINK)};
            return {0, std::string(PATH_NOT_LINK)};
        }
        outcome = connection.requestFailed(since);
    } else if (outcome.failure == Failure::HostKey) {
        // The first check of every download: the caller learns why nothing
        // can be fetched from this server any more.
        return {-1, std::string(HOST_KEY_CHANGED)};
    } else {
        logger().error(fields.ipVersion == 4 ? "The IPV4 SSH Transport has exception."
                                             : "The IPV6 SSH Transport has exception.");
    }
    logger().error("An exception occurred when checking whether the file path is a valid path.");
    logCause("link check", fields, remoteFilePath, outcome);
    return {-1, std::string(LINK_CHECK_FAILED)};
}

// Copies one file in either direction and returns 0 or -1. mode matters for uploads only and
// sizeLimit for downloads only. Each attempt starts the file from the beginning, since both copy
// functions truncate their target.
ResultPair SftpProcess::sftpDownloadFile(const std::string& remoteFullPath, const std::string& localFullPath,
                                         bool downFlag, std::optional<mode_t> mode,
                                         std::optional<int64_t> sizeLimit) const {
    const Fields fields = snapshot();
    const std::string_view failed = downFlag ? DOWNLOAD_ERROR : UPLOAD_ERROR;
    for (int attempt = 1; attempt <= TRANSFER_ATTEMPTS; ++attempt) {
        // Logs the attempts left, counting this one: the first pass shows TRANSFER_ATTEMPTS, the
        // last shows 1.
        logger().info("Download retry time is %s", TRANSFER_ATTEMPTS - attempt + 1);
        Outcome outcome;
        {
            // The inner block closes this connection before the outcome is judged, so a retry
            // never runs beside the old session.
            Connection connection;
            outcome = connect(fields, connection);
            if (outcome.failure == Failure::None) {
                outcome = downFlag ? copyDown(connection, remoteFullPath, localFullPath, sizeLimit)
                                   : copyUp(connection, remoteFullPath, localFullPath, mode);
            }
        }
        if (outcome.failure == Failure::None) return {0, std::string(downFlag ? DOWNLOAD_OK : UPLOAD_OK)};
        // Only a session failure is repeated. Failure::File, Failure::HostKey and
        // Failure::Connect6 end the loop at once, as does the last attempt.
        if (outcome.failure == Failure::Session && attempt < TRANSFER_ATTEMPTS) {
            logger().error(fields.ipVersion == 4 ? "The IPV4 transport has exception."
                                                 : "The IPV6 transport has exception.");
            logger().error("SSH session error: %s", outcome.detail);
            logCause(downFlag ? "download" : "upload", fields, remoteFullPath, outcome);
            logger().error("Download %s through sftp failed, begin retry", remoteFullPath);
            continue;
        }
        logCause(downFlag ? "download" : "upload", fields, remoteFullPath, outcome);
        break;
    }
    logger().error("%s", failed);
    return {-1, std::string(failed)};
}

// Streams the remote file into the local one block by block. If the copy fails, the partly written
// local file stays, unless a size limit was given; then it is removed.
SftpProcess::Outcome SftpProcess::copyDown(Connection& connection, const std::string& remote,
                                           const std::string& local, std::optional<int64_t> sizeLimit) {
    auto since = Steady::now();
    // The remote file is opened first, so a missing one leaves an existing local file untouched
    // instead of truncated.
    sftp_file file = SSH(sftp_open)(connection.sftp, remote.c_str(), O_RDONLY, 0);
    if (file == nullptr) return connection.requestFailed(since);
    const int out = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (out < 0) {
        SSH(sftp_close)(file);
        return {Failure::File, systemError("open the local file"), Cause::LocalFile};
    }
    std::vector<char> block(COPY_BLOCK);
    Outcome outcome;
    int64_t copied = 0;
    while (true) {
        since = Steady::now();
        const ssize_t got = SSH(sftp_read)(file, block.data(), block.size());
        // Zero marks the end of the file; a count smaller than the block is normal and does not
        // end the loop.
        if (got == 0) break;
        if (got < 0) {
            outcome = connection.requestFailed(since);
            break;
        }
        // Counted before the write, so a block that passes the limit is never written. With a
        // limit of 100000 and full blocks of 65536, the first is written, the second brings the
        // count to 131072 and stops the copy. Exactly 100000 bytes pass.
        copied += got;
        if (sizeLimit && copied > *sizeLimit) {
            outcome = {Failure::File, "the remote file is longer than its checked size " + std::to_string(*sizeLimit),
                       Cause::SizeBound};
            break;
        }
        // write may take only part of the block, so the rest is offered again from where it
        // stopped.
        ssize_t written = 0;
        while (written < got) {
            const ssize_t n = ::write(out, block.data() + written, static_cast<size_t>(got - written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += n;
        }
        if (written < got) {
            outcome = {Failure::File, systemError("write the local file"), Cause::LocalFile};
            break;
        }
    }
    // close can report a write error that was held back until now. An earlier failure is kept, as
    // it is the real reason.
    if (::close(out) != 0 && outcome.failure == Failure::None)
        outcome = {Failure::File, systemError("close"), Cause::LocalFile};
    SSH(sftp_close)(file);
    // What was written beyond the checked size is no file anyone can use.
    if (sizeLimit && outcome.failure != Failure::None) ::unlink(local.c_str());
    return outcome;
}

// Streams the local file to the server and then applies the mode. Any failure on the way gives an
// Outcome other than Failure::None, even if all content has already arrived.
SftpProcess::Outcome SftpProcess::copyUp(Connection& connection, const std::string& remote, const std::string& local,
                                         std::optional<mode_t> mode) {
    // The local file is opened first, so an unreadable one does not create or truncate anything on
    // the server.
    const int in = ::open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return {Failure::File, systemError("open the local file"), Cause::LocalFile};
    auto since = Steady::now();
    sftp_file file = SSH(sftp_open)(connection.sftp, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (file == nullptr) {
        ::close(in);
        return connection.requestFailed(since);
    }
    std::vector<char> block(COPY_BLOCK);
    Outcome outcome;
    while (true) {
        const ssize_t got = ::read(in, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) break;
        if (got < 0) {
            outcome = {Failure::File, systemError("read the local file"), Cause::LocalFile};
            break;
        }
        since = Steady::now();
        // Anything but the full count is a failure; there is no second try for a remainder as
        // there is in copyDown.
        if (SSH(sftp_write)(file, block.data(), static_cast<size_t>(got)) != got) {
            outcome = connection.requestFailed(since);
            break;
        }
    }
    ::close(in);
    since = Steady::now();
    // The close is the left operand so that it runs after a failed copy too and frees the handle.
    // Its answer counts only if nothing failed before.
    if (SSH(sftp_close)(file) != SSH_OK && outcome.failure == Failure::None) outcome = connection.requestFailed(since);
    since = Steady::now();
    // The mode passed to sftp_open affects only a newly created file and may be narrowed by the
    // server, so the requested one is set afterwards. It is skipped after a failed copy.
    if (outcome.failure == Failure::None && mode && SSH(sftp_chmod)(connection.sftp, remote.c_str(), *mode) != SSH_OK)
        outcome = connection.requestFailed(since);
    return outcome;
}

}  // namespace kelo
