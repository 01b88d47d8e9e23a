// The agent's SFTP client: each operation opens its own SSH connection,
// logs in with user name and password, runs one SFTP request and closes the
// connection again. The client keeps the server, port and credentials from
// setAttr until clearAttr.
//
// The server's host key is checked against the agent's own store,
// config/sftp_known_hosts: the first contact with a server stores its key,
// and a later key that differs is refused before the password is sent. The
// key is kept under the server that was asked for (setHostKeyServer), not
// under a mapped local address that leads there.
#pragma once

#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/values/Value.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

struct ssh_session_struct;
struct sftp_session_struct;

namespace kelo {

class SftpProcess {
public:
    // The wait for the server's identification banner, which also bounds
    // every other blocking read of a connection.
    static constexpr std::chrono::seconds BANNER_TIMEOUT{300};
    static constexpr std::chrono::seconds CONNECT_TIMEOUT{30};
    static constexpr int TRANSFER_ATTEMPTS = 3;
    static constexpr std::string_view KNOWN_HOSTS_FILE = "config/sftp_known_hosts";

    static constexpr std::string_view SIZE_OK = "Get remote file size successuflly.";
    static constexpr std::string_view SIZE_FAILED = "Failed to get file size.";
    static constexpr std::string_view PATH_NOT_LINK = "remote file path is a valid path.";
    static constexpr std::string_view PATH_IS_LINK = "remote file path is not a valid path.";
    static constexpr std::string_view LINK_CHECK_FAILED = "Failed to check whether remote file path is a valid path.";
    static constexpr std::string_view HOST_KEY_CHANGED = "The host key of the SFTP server has changed.";
    static constexpr std::string_view DOWNLOAD_OK = "Download file successfully.";
    static constexpr std::string_view UPLOAD_OK = "Upload file successfully.";
    static constexpr std::string_view DOWNLOAD_ERROR = "Download file error.";
    static constexpr std::string_view UPLOAD_ERROR = "Upload file error.";

    // Why an operation failed, as the log names it beside the reply's text.
    enum class Cause { Session, AuthRefused, ConnectRefused, ConnectionLost, TimedOut, SizeBound, HostKey, RemoteFile,
                       LocalFile };

    SftpProcess() = default;
    ~SftpProcess();
    SftpProcess(const SftpProcess&) = delete;
    SftpProcess& operator=(const SftpProcess&) = delete;

    // True when the client is ready. An address with ":" is IPv6 and gets
    // the scope of the interface towards the BMC; an IPv4 port that is not a
    // number throws InvalidValueError.
    bool setAttr(const Value& inputHost, const Value& inputPort, const Value& Username, const Value& Password);
    // The server and port the host key is kept under when the connection goes
    // to a mapped address; by default those of setAttr.
    void setHostKeyServer(const std::string& server, const Value& port);
    ResultPair getRemoteFileSize(const std::string& remoteFilePath) const;
    ResultPair remoteFilePathIsLink(const std::string& remoteFilePath) const;
    // Download when downFlag, else upload (then the remote mode when given).
    // A download given sizeLimit stops and fails, its local file removed,
    // once the remote file turns out longer.
    ResultPair sftpDownloadFile(const std::string& remoteFullPath, const std::string& localFullPath,
                                bool downFlag = true, std::optional<mode_t> mode = std::nullopt,
                                std::optional<int64_t> sizeLimit = std::nullopt) const;
    // Forgets the credentials; every field back to its initial value.
    void clearAttr();
    // Closes whichever it is given, each on its own; failures are logged.
    static void sshSocketClose(ssh_session_struct* ssh, int sf, sftp_session_struct* transportObj);

    // Set-up results (what a caller and a test may read).
    std::string host() const;
    int64_t port() const;
    int ipVersion() const;
    bool hasSockaddr() const;

private:
    struct Fields {
        std::string host;
        int64_t port = 0;
        std::string loginUserName;
        std::string loginPassword;
        std::optional<sockaddr_in6> sockaddr;
        int ipVersion = 6;
        std::string keyServer;  // the host key's server and port
        int64_t keyPort = 0;
    };
    enum class Failure { None, Session, File, Connect6, HostKey };
    struct Outcome {
        Failure failure = Failure::None;
        std::string detail;  // the library's text, for the log only
        Cause cause = Cause::Session;
    };
    struct Connection;

    Fields snapshot() const;
    static Outcome connect(const Fields& fields, Connection& connection);
    static Outcome checkHostKey(const Fields& fields, ssh_session_struct* ssh);
    static Outcome copyDown(Connection& connection, const std::string& remote, const std::string& local,
                            std::optional<int64_t> sizeLimit);
    static Outcome copyUp(Connection& connection, const std::string& remote, const std::string& local,
                          std::optional<mode_t> mode);
    static void wipe(std::string& secret);
    // One line that names the cause of a failed operation on a path.
    static void logCause(std::string_view operation, const Fields& fields, const std::string& path,
                         const Outcome& outcome);

    mutable std::mutex mutex_;
    Fields fields_;
};

}  // namespace kelo
