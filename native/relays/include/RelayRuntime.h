// The runtime every relay program and the relay manager carry: start-up
// checks, the line logger whose threshold follows "kelo_debug", console
// messages, small parsers and readers, interface bring-up, the switch to the
// agent user and the exit-signal hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

constexpr int RELAY_LOG_DEBUG = 10;
constexpr int RELAY_LOG_INFO = 20;
constexpr int RELAY_LOG_WARNING = 30;
constexpr int RELAY_LOG_ERROR = 40;

// Program name: at most 19 characters; names the log file and the element
// of "kelo_debug" that sets the threshold.
void log_set_name(const char* name);
const char* log_get_name();

void log_print(int level, const char* function, unsigned line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define RELAY_LOG(level, ...) log_print((level), __func__, __LINE__, __VA_ARGS__)

// Closes the log file (the program's clean-up).
void log_close();

void console_print(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The whole text as a decimal number within min..max, else the default.
int parse_int_in_range(const char* text, int min, int max, int dflt);

// Reads a one-line file such as /proc/<pid>/comm into a zero-filled buffer.
int read_comm_from_file(const char* path, char* buffer, size_t size);

// Waits up to the given number of seconds for the interface to appear, then
// brings it up.
int start_network_interface(const char* name, int seconds);

// The value of the first line "<key>=..." of config/Kelo.ini (plain or
// hex-encoded, read only inside the install root); false when there is none.
bool get_ini_Kelo_value(const char* key, std::string* value);

// The agent user named by "Kelo_user" in config/Kelo.ini; "root" otherwise.
std::string get_ini_Kelo_user();

// Switches to the agent user; ends the program with status 1 when the switch
// cannot be completed, so that a relay never goes on half dropped.
void change_gid_uid();

// Ends the program with status 127 unless run by user id 0; the relay
// manager says why. Then ignores SIGPIPE for the manager.
void check_startup_user();

// The relays' choice once their command line is accepted.
void ignore_pipe_and_child_signals();

// The function run when an exit signal arrives, before the process ends
// with status 0.
void set_exit_callback(void (*callback)(void*), void* argument);

// Installs the exit signals (SIGINT, SIGTERM, and SIGHUP when asked). The
// handler only hands the signal to a thread of its own, which runs the exit
// callback in an ordinary context and then ends the process.
int install_exit_signals(bool withHangup);

// One sleep of the given milliseconds; the clock of the relays.
void relay_msleep(uint64_t milliseconds);
// How long in real time a sleep of the given milliseconds lasts on the
// relays' clock, for waits that data may end early (0 on a frozen test
// clock, which this moves on instead).
int64_t relay_sleep_real_ns(uint64_t milliseconds);
// The same for a limit measured against the real clock, without moving a
// frozen test clock (which counts it as real time).
int64_t relay_limit_real_ns(uint64_t milliseconds);
int64_t relay_clock_seconds();
void relay_clock_realtime(struct timespec* now);

#ifdef RELAYS_TEST_HOOKS
// Test builds only (target relays_testable).
// factor 1: real time; 0: frozen, each sleep only moves the clock on;
// otherwise sleeps take 1/factor of their time and the clock runs factor
// times as fast.
void relays_test_set_clock_factor(double factor);
void relays_test_advance_clock(uint64_t milliseconds);
// Called by the accept loop before it handles a hang-up of the connection
// whose node holds this number.
void relays_test_set_hangup_hook(void (*hook)(int fd));
void relays_test_hangup_point(int fd);
#endif
