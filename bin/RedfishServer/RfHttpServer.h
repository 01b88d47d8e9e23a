// The HTTP(S) server under the web application, over cpp-httplib: one
// thread per connection, the connections bounded (RfConnectionTable), each
// kept for further requests unless an answer left request bytes unread on
// it, a bounded request head read within its deadline, the body framing
// checked, Range ignored, the request-size guard before anything else, the
// token checked before any body byte is read, the body limit on the bytes
// actually read (chunked and compressed bodies included) and on the bodies
// in hand together, the access log with the BMC's polling left out.
#pragma once

#include "bin/RedfishServer/RfConnection.h"
#include "bin/RedfishServer/RfWebApp.h"
#include "lib/common/channel/SocketMessage.h"
#include "lib/common/foundation/values/Result.h"
#include "lib/common/foundation/https/TlsContext.h"

#include <ctime>
#include <memory>
#include <string>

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
    // The request bodies being read and answered hold at most this much
    // together. Each body becomes one request on the channel, whose limit is
    // 256 KiB, so this leaves room for sixteen of the largest at once; a
    // body that does not fit beside the others is answered 503, one larger
    // than all of it 413.
    static constexpr size_t BODY_BYTES_IN_HAND = 4 * 1024 * 1024;

    bool https() const { return https_; }

    // Binds the address ("fe80::2%veth" names its zone); port 0 takes a free
    // port. [0, ""] or [errno (1 when unknown), system error text].
    ResultPair bind(const std::string& host, int port);
    int boundPort() const { return boundPort_; }

    // Serves the application until stop(); [0, ""] after a stop, else the failure.
    ResultPair listen(const RfWebApp& app);
    void stop();

private:
    RfHttpServer(std::unique_ptr<RfServerSocket> shared, std::unique_ptr<httplib::Server> server, RfListener& listener,
                 bool https);
    void installHandlers(const RfWebApp& app);

    // Before the server: its connections wait on it, and hold their places
    // in its table, until they end.
    std::unique_ptr<RfServerSocket> shared_;
    channel::ReadBudget bodyBudget_{BODY_BYTES_IN_HAND};
    std::unique_ptr<httplib::Server> server_;
    RfListener& listener_;
    bool https_;
    int boundPort_ = 0;
};

}  // namespace kelo
