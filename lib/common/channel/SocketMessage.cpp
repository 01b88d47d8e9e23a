/*
 * Frames texts for the channel and moves them over a non-blocking TLS socket. A sender encodes the
 * text and passes it to writeAll; the receiver gathers 1024-byte chunks in a BudgetedText, paid
 * from a shared ReadBudget, until one comes back short, then decodes them. Handshake, reads and
 * writes share one pattern: clear OpenSSL's error queue and errno, make the call, and when it
 * wants the socket, poll until it is ready, a stop arrives or the deadline passes. The handshake
 * comes first, since it also sets which side this is.
 */
#include "lib/common/channel/SocketMessage.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelo::channel {

std::string encodeMessage(std::string_view text) {
    std::string bytes(text);
    // A text of 1024 bytes goes out as 1031 and an empty one as 7, so the last chunk holds just
    // the marker; 1023 bytes go out unchanged.
    if (bytes.size() % DATA_LENGTH == 0) bytes += OVER_STR;
    return bytes;
}

std::string decodeMessage(std::string bytes) {
    if (bytes.size() >= OVER_STR.size() && bytes.compare(bytes.size() - OVER_STR.size(), OVER_STR.size(), OVER_STR) == 0) {
        bytes.resize(bytes.size() - OVER_STR.size());
    }
    return dropUndecodableUtf8(bytes);
}

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence at bytes[i], or 0 when it is not one.
size_t sequenceLength(std::string_view bytes, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = at(i);
    // Callers keep i below the size. Each length test stands before the reads at i + 1 and beyond,
    // so a sequence cut off by the end of the bytes gives 0 instead of a read past them.
    const size_t left = bytes.size() - i;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && isContinuation(at(i + 1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !isContinuation(at(i + 1)) || !isContinuation(at(i + 2))) return 0;
        if (lead == 0xE0 && at(i + 1) < 0xA0) return 0;  // overlong
        if (lead == 0xED && at(i + 1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !isContinuation(at(i + 1)) || !isContinuation(at(i + 2)) || !isContinuation(at(i + 3))) return 0;
        if (lead == 0xF0 && at(i + 1) < 0x90) return 0;  // overlong
        if (lead == 0xF4 && at(i + 1) > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

int remainingMs(Deadline deadline) {
    // The cast cuts fractions, so one is added to keep poll from waking early: 2.7 ms left gives
    // 3. Less than 1 ms gives 0, a poll that does not block. The one-hour cap keeps the value
    // within an int; the waiting loops poll again if it runs out before the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 60 * 60 * 1000 ? 60 * 60 * 1000 : static_cast<int>(left.count()) + 1;
}

}  // namespace

std::string dropUndecodableUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t length = sequenceLength(bytes, i);
        if (length == 0) {
            // Only one byte is skipped, so a good character after a broken start survives: E2 82
            // 41 loses two bytes and keeps the 41.
            ++i;
            continue;
        }
        text.append(bytes.substr(i, length));
        i += length;
    }
    return text;
}

bool ReadBudget::take(size_t bytes) {
    size_t held = held_.load();
    do {
        // The first test keeps limit_ - bytes from wrapping below zero. A failed exchange reloads
        // held, so the check is repeated on the current total.
        if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
}

void ReadBudget::give(size_t bytes) { held_.fetch_sub(bytes); }

BudgetedText::~BudgetedText() {
    if (budget_) budget_->give(taken_);
}

bool BudgetedText::append(const char* data, size_t size) {
    if (text_.size() + size > text_.capacity()) {
        // Doubling makes three 1024-byte appends grow the buffer to 1024, 2048 and 4096. The
        // budget's limit trims the doubling, but not below what this append needs.
        size_t capacity = std::max(text_.capacity() * 2, text_.size() + size);
        if (budget_) capacity = std::max(std::min(capacity, budget_->limit()), text_.size() + size);
        if (budget_ && capacity > taken_) {
            // Only the difference is paid, and before the buffer grows, so a refusal leaves both
            // the text and the payment as they were.
            if (!budget_->take(capacity - taken_)) return false;
            taken_ = capacity;
        }
        text_.reserve(capacity);
    }
    text_.append(data, size);
    return true;
}

bool waitReadable(int fd, Deadline deadline, int stopFd, bool* stopped) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int count = poll(fds, stopFd >= 0 ? 2 : 1, remainingMs(deadline));
        if (count < 0 && errno == EINTR) continue;
        if (stopFd >= 0 && (fds[1].revents & POLLIN)) {
            if (stopped) *stopped = true;
            return false;
        }
        if (count > 0) return true;
        if (count == 0 && std::chrono::steady_clock::now() < deadline) continue;
        return false;
    }
}

TlsStream::TlsStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
    // The channel's peers end a message by closing the socket, without a
    // closing alert.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_fd(ssl_, fd_);
}

TlsStream::~TlsStream() { closeConnection(); }

// Can be called again, as the destructor does: ssl_ and fd_ are reset once released, so a second
// call does nothing and reports zeros.
TlsStream::CloseResult TlsStream::closeConnection() {
    CloseResult result;
    if (ssl_) {
        // Marked as shut down without sending anything, so that the session
        // stays resumable; the wire sees only the socket's close.
        if (!SSL_in_init(ssl_)) {
            SSL_set_quiet_shutdown(ssl_, 1);
            SSL_shutdown(ssl_);
        }
        SSL_free(ssl_);
        ssl_ = nullptr;
        ERR_clear_error();
    }
    if (fd_ >= 0) {
        if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) result.shutdownError = errno;
        if (::close(fd_) != 0) result.closeError = errno;
        fd_ = -1;
    }
    return result;
}

IoResult TlsStream::wait(Want want, Deadline deadline, int stopFd) {
    for (;;) {
        pollfd fds[2] = {{fd_, static_cast<short>(want == Want::Read ? POLLIN : POLLOUT), 0}, {stopFd, POLLIN, 0}};
        const int count = poll(fds, stopFd >= 0 ? 2 : 1, remainingMs(deadline));
        if (count < 0) {
            if (errno == EINTR) continue;
            lastErrno_ = errno;
            return IoResult::SystemError;
        }
        if (stopFd >= 0 && (fds[1].revents & POLLIN)) return IoResult::Stopped;
        if (count > 0) return IoResult::Ok;
        if (std::chrono::steady_clock::now() >= deadline) return IoResult::Timeout;
    }
}

IoResult TlsStream::failure(int sslError, int ret) {
    if (sslError == SSL_ERROR_SYSCALL) {
        // errno was zeroed before the SSL call, so 0 here means no system call left a cause, and a
        // reset connection is reported.
        lastErrno_ = errno != 0 ? errno : ECONNRESET;
        (void)ret;
        ERR_clear_error();
        return IoResult::SystemError;
    }
    return IoResult::TlsFailure;
}

// Looks without blocking, first at bytes OpenSSL already holds, which poll cannot see, then at the
// socket. A closed peer also counts as waiting; the next read then meets the end of the stream.
bool TlsStream::moreWaiting() const {
    if (SSL_has_pending(ssl_)) return true;
    pollfd fds{fd_, POLLIN, 0};
    return poll(&fds, 1, 0) > 0;
}

IoResult TlsStream::handshake(bool serverSide, Deadline deadline, int stopFd) {
    if (serverSide) SSL_set_accept_state(ssl_);
    else SSL_set_connect_state(ssl_);
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier
        // call would change its answer.
        ERR_clear_error();
        errno = 0;
        const int ret = SSL_do_handshake(ssl_);
        if (ret == 1) return IoResult::Ok;
        const int error = SSL_get_error(ssl_, ret);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const IoResult waited = wait(error == SSL_ERROR_WANT_READ ? Want::Read : Want::Write, deadline, stopFd);
            if (waited != IoResult::Ok) return waited;
            continue;
        }
        return failure(error, ret);
    }
}

IoResult TlsStream::receiveSocketMessage(std::string& text, Deadline deadline, size_t limit, int stopFd,
                                         ReadBudget* budget) {
    BudgetedText data(budget);
    char chunk[DATA_LENGTH];
    size_t filled = 0;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(ssl_, chunk + filled, static_cast<int>(DATA_LENGTH - filled));
        if (n > 0) {
            filled += static_cast<size_t>(n);
            // A full chunk never ends the message: a text of 1024 bytes fills one, and the loop
            // reads on for the 7 marker bytes. The limit is checked before the append and counts
            // the marker too.
            if (filled == DATA_LENGTH) {
                if (data.size() + DATA_LENGTH > limit) return IoResult::TooLong;
                if (!data.append(chunk, DATA_LENGTH)) return IoResult::OverBudget;
                filled = 0;
                continue;
            }
            if (moreWaiting()) continue;
            break;
        }
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const IoResult waited = wait(error == SSL_ERROR_WANT_READ ? Want::Read : Want::Write, deadline, stopFd);
            if (waited != IoResult::Ok) return waited;
            continue;
        }
        if (error == SSL_ERROR_ZERO_RETURN) break;
        return failure(error, n);
    }
    if (data.size() + filled > limit) return IoResult::TooLong;
    if (!data.append(chunk, filled)) return IoResult::OverBudget;
    // text is set only on success. The budget gets its bytes back when data goes out of scope, on
    // the failing returns as well.
    text = decodeMessage(data.release());
    return IoResult::Ok;
}

void TlsStream::discardInput(Deadline deadline, int stopFd) {
    char chunk[DATA_LENGTH];
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(ssl_, chunk, static_cast<int>(sizeof chunk));
        if (n > 0) continue;
        const int error = SSL_get_error(ssl_, n);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
            wait(error == SSL_ERROR_WANT_READ ? Want::Read : Want::Write, deadline, stopFd) != IoResult::Ok) {
            ERR_clear_error();
            return;
        }
    }
}

IoResult TlsStream::writeAll(std::string_view bytes, Deadline deadline) {
    // SSL_write has no defined behavior for zero bytes.
    if (bytes.empty()) return IoResult::Ok;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        // A retry has to pass the same buffer and length, so bytes stays unchanged through the
        // loop; its size must fit an int.
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n > 0) return IoResult::Ok;  // whole-buffer writes: partial writes are off
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const IoResult waited = wait(error == SSL_ERROR_WANT_READ ? Want::Read : Want::Write, deadline, -1);
            if (waited != IoResult::Ok) return waited;
            continue;
        }
        return failure(error, n);
    }
}

}  // namespace kelo::channel
