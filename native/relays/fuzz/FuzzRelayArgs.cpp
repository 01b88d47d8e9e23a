// Fuzz target: the command line of the port relays, "<IP>/<listen_port>
// <IP>/<forward_port> [request_port] [<retry count>]", one argument per
// line, each in an allocation of its own size.
#include "native/relays/include/PortRelay.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::unique_ptr<char[]>> owned;
    // The copy includes the terminating zero and nothing after it, so a parser that reads past an
    // argument's end leaves its heap block.
    const auto add = [&](const std::string& argument) {
        owned.emplace_back(new char[argument.size() + 1]);
        std::memcpy(owned.back().get(), argument.c_str(), argument.size() + 1);
    };
    add("tcprelay");
    size_t start = 0;
    // With <=, empty input still gives one empty argument, and "a\n" gives "a" and "". The cap of
    // 7 counts the program name, leaving room for more arguments than the usage line's four.
    while (start <= text.size() && owned.size() < 7) {
        const size_t end = text.find('\n', start);
        add(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::vector<char*> argv;
    for (auto& argument : owned) argv.push_back(argument.get());
    // Ends argv as main's would be; argc below leaves it out.
    argv.push_back(nullptr);
    relay_args args;
    const int result = parse_relay_args(static_cast<int>(owned.size()), argv.data(), "bind_retry_count", &args);
    if (result == 0 && (args.listen == nullptr || args.forward == nullptr || args.request_port == 0 || args.retries == 0))
        std::abort();
    int noSocket = -1;
    // Runs after a refused command line too, so parse_relay_args must set the address pointers on
    // every return: args starts uninitialised.
    release_port_relay(&args, &noSocket);
    return 0;
}
