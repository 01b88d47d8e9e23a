// The agent's exception types. Operations report outcomes as result pairs;
// these are raised only where a caller's boundary turns them into a code.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace kelo {

// An agent failure with an optional message (null when not given).
class KeloException : public std::exception {
public:
    KeloException() = default;
    explicit KeloException(std::string message) : message_(std::move(message)) {}
    const std::optional<std::string>& message() const { return message_; }
    const char* what() const noexcept override { return message_ ? message_->c_str() : "KeloException"; }

private:
    std::optional<std::string> message_;
};

// An IPMI exchange failed after the caller's own retries; the text names the
// command and the last response.
class IPMIException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A log-archive operation failed; the text is the archiver's message.
class LogException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A helper was given a value of the wrong kind (the text says which).
class InvalidTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A helper was given a value of the right kind that it cannot take.
class InvalidValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A file an operation needs does not exist; the text names it.
class FileNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text of the exception being handled (call inside a catch block): a
// KeloException's own message ("" without one), what() of any other.
inline std::string currentErrorText() {
    try {
        throw;
    } catch (const KeloException& e) {
        return e.message().value_or("");
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace kelo
