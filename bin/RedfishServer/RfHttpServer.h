// The HTTP(S) server under the web application, over cpp-httplib: one
// thread per connection, kept for further requests unless an answer left
// request bytes unread on it, the request-size guard before anything else, the body limit on the bytes actually read
// (chunked and compressed bodies included), the access log with the BMC's
// polling left out.
#pragma once

#include "bin/RedfishServer/RfWebApp.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/https/TlsContext.h"

#include <ctime>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace kelo {

class RfHttpServer {
public:
    // HTTPS: a TLS 1.2 listener whose context holds a certificate made now
    // (written to setup.certificateFile). HTTP: the context is made all the
    // same, and the certificate written, but the listener speaks plain HTTP.
    // Null when the context cannot be built (logged).
    static std::unique_ptr<RfHttpServer> create(bool https, const TlsServerSetup& setup);
    ~RfHttpServer();
    RfHttpServer(const RfHttpServer&) = delete;
    RfHttpServer& operator=(const RfHttpServer&) = delete;

    // A kept connection serves at most this many requests and is closed
    // after this long without one, so that idle clients cannot hold threads.
    static constexpr size_t KEEP_ALIVE_MAX_REQUESTS = 100;
    static constexpr time_t KEEP_ALIVE_IDLE_SECONDS = 5;

    bool https() const { return https_; }

    // Binds the address ("fe80::2%veth" names its zone); port 0 takes a free
    // port. [0, ""] or [errno (1 when unknown), system error text].
    ResultPair bind(const std::string& host, int port);
    int boundPort() const { return boundPort_; }

    // Serves the application until stop(); [0, ""] after a stop, else the failure.
    ResultPair listen(const RfWebApp& app);
    void stop();

private:
    RfHttpServer(std::unique_ptr<httplib::Server> server, bool https);
    void installHandlers(const RfWebApp& app);

    std::unique_ptr<httplib::Server> server_;
    bool https_;
    int boundPort_ = 0;
};

}  // namespace kelo
