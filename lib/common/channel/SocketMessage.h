// How one message crosses the channel: 1024-byte chunks, the end marker when
// the last chunk would be full, and the TLS connection that carries it with
// every wait bounded by a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kelo::channel {

inline constexpr size_t DATA_LENGTH = 1024;
inline constexpr std::string_view OVER_STR = ";;over;";

// The bytes to send for a text: the text, plus the marker when its length is
// a multiple of the chunk size (zero included), so a reader always ends on a
// short chunk.
std::string encodeMessage(std::string_view text);

// The text of the gathered bytes: the marker removed from the end, bytes that
// are not UTF-8 dropped.
std::string decodeMessage(std::string bytes);

// UTF-8 with every undecodable byte left out.
std::string dropUndecodableUtf8(std::string_view bytes);

using Deadline = std::chrono::steady_clock::time_point;

// The bytes that the messages still being read may hold together (one per
// server, shared by its connections), so that many large requests at once
// cannot fill the process's memory before any of them is checked.
class ReadBudget {
public:
    explicit ReadBudget(size_t limit) : limit_(limit) {}
    ReadBudget(const ReadBudget&) = delete;
    ReadBudget& operator=(const ReadBudget&) = delete;

    // False, taking nothing, when the bytes would pass the limit.
    bool take(size_t bytes);
    void give(size_t bytes);
    size_t held() const { return held_.load(); }
    size_t limit() const { return limit_; }

private:
    const size_t limit_;
    std::atomic<size_t> held_{0};
};

// Bytes gathered from a peer whose buffer is paid from a budget as it grows
// (never past the budget's limit) and given back when the text is dropped.
// Without a budget it grows freely.
class BudgetedText {
public:
    explicit BudgetedText(ReadBudget* budget) : budget_(budget) {}
    ~BudgetedText();
    BudgetedText(const BudgetedText&) = delete;
    BudgetedText& operator=(const BudgetedText&) = delete;

    // False, appending nothing, when the budget has no room for the growth.
    bool append(const char* data, size_t size);
    size_t size() const { return text_.size(); }
    // Hands the bytes over; what they took stays taken until this is dropped.
    std::string release() { return std::move(text_); }

private:
    ReadBudget* budget_;
    size_t taken_ = 0;
    std::string text_;
};

enum class IoResult {
    Ok,
    Timeout,
    Stopped,      // the stop descriptor became readable
    TooLong,      // the message passed the reader's limit
    OverBudget,   // the reader's budget had no room for the message's next bytes
    TlsFailure,   // handshake or record failure
    SystemError,  // errno holds the cause
};

// One TLS connection over a non-blocking socket. Owns the socket and the TLS
// object; dropping it shuts the socket down both ways and closes it.
class TlsStream {
public:
    TlsStream(int fd, SSL* ssl);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }

    // stopFd (-1: none) ends the wait early with Stopped.
    IoResult handshake(bool serverSide, Deadline deadline, int stopFd = -1);
    // Reads one message. A chunk that comes back short ends the message unless
    // more of it is already waiting (a writer may hand over its text in
    // several records); end of stream ends it too. With a budget, the memory
    // the message holds while it is read is taken from it and given back
    // when the read ends.
    IoResult receiveSocketMessage(std::string& text, Deadline deadline, size_t limit, int stopFd = -1,
                                  ReadBudget* budget = nullptr);
    // Reads and drops whatever the peer still sends, until it closes or the
    // deadline: a close with unread bytes would reset the connection and
    // lose the reply already written.
    void discardInput(Deadline deadline, int stopFd = -1);
    // Writes all bytes as one TLS write.
    IoResult writeAll(std::string_view bytes, Deadline deadline);

    // The errno of the last SystemError.
    int lastErrno() const { return lastErrno_; }

    // Shuts the socket down both ways and closes it now; the errno of each
    // step that failed (0 when it did not).
    struct CloseResult {
        int shutdownError = 0;
        int closeError = 0;
    };
    CloseResult closeConnection();

private:
    enum class Want { Read, Write };
    IoResult wait(Want want, Deadline deadline, int stopFd);
    IoResult failure(int sslError, int ret);
    bool moreWaiting() const;

    int fd_;
    SSL* ssl_;
    int lastErrno_ = 0;
};

// Waits until fd is readable (or the stop descriptor is); false on timeout or stop.
bool waitReadable(int fd, Deadline deadline, int stopFd, bool* stopped = nullptr);

}  // namespace kelo::channel
