#include "bin/RedfishServer/RfHttpServer.h"

#include "lib/common/foundation/https/HttpServerModify.h"
#include "lib/common/foundation/log/Log.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "bin/RedfishServer/auth/RedfishAuth.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace kelo {

namespace {

// One thread per connection, as many as the table of connections admits;
// every thread is joined before shutdown returns.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    explicit ThreadPerConnection(RfConnectionTable& table) : table_(table) {}

    void enqueue(std::function<void()> fn) override {
        std::shared_ptr<RfConnectionTable::Place> place = table_.admit();
        // Without a place the server closes the socket on this thread at once.
        if (!place) return fn();
        auto task = std::make_shared<std::function<void()>>(std::move(fn));
        std::lock_guard lock(mutex_);
        reapFinished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            threads_.push_back({std::thread([this, task, place, done] {
                                    RfConnectionTable::handOver(place);
                                    try {
                                        (*task)();
                                    } catch (...) {
                                        log::httpLogger().exception("Request thread failed.");
                                    }
                                    table_.leave(place);
                                    // The last thing the thread does: a finished flag
                                    // means the join cannot wait on this lambda.
                                    done->store(true);
                                }),
                                done});
        } catch (const std::system_error& error) {
            // No thread to spare: the connection closes unanswered.
            log::httpLogger().error("Failed to start a request thread: %s", error.what());
            table_.leave(place);
            (*task)();
        }
    }

    void shutdown() override {
        std::list<Worker> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(threads_);
        }
        for (Worker& worker : all) worker.thread.join();
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void reapFinished() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }

    RfConnectionTable& table_;
    std::mutex mutex_;
    std::list<Worker> threads_;
};

// Pseudo-headers the library adds to every request; a client may not pose as them.
bool isLibraryHeader(const std::string& name) {
    return equalsIgnoreCase(name, "REMOTE_ADDR") || equalsIgnoreCase(name, "REMOTE_PORT") ||
           equalsIgnoreCase(name, "LOCAL_ADDR") || equalsIgnoreCase(name, "LOCAL_PORT");
}

RfRequest toRequest(const httplib::Request& in, bool https) {
    RfRequest request;
    request.method = in.method;
    request.path = in.path;
    request.target = in.target;
    request.version = in.version;
    for (const auto& [name, value] : in.headers) {
        if (!isLibraryHeader(name)) request.headers.emplace_back(name, value);
    }
    request.remoteAddr = in.remote_addr;
    request.remotePort = in.remote_port;
    request.localAddr = in.local_addr;
    request.localPort = in.local_port;
    request.https = https;
    return request;
}

void writeResponse(const RfResponse& from, httplib::Response& to) {
    to.status = from.status;
    for (const auto& [name, value] : from.headers) to.set_header(name, value);
    to.set_content(from.body, from.contentType);
}

// The library's default adds SO_REUSEPORT, which lets a second server (any
// process of the agent user) bind the same port and take a share of the BMC's
// requests and tokens. Address reuse alone keeps restarts quick.
void reuseAddressOnly(int socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// Methods the library parses but lets no handler take: it answers them 400.
bool isUnroutedMethod(const std::string& method) { return method == "TRACE" || method == "CONNECT"; }

std::optional<uint64_t> lengthValue(const std::string& text) {
    uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error == std::errc::result_out_of_range && end == text.data() + text.size()) return UINT64_MAX;
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return length;
}

// The first Content-Length (the one the library reads by), when it is a number.
std::optional<uint64_t> contentLength(const httplib::Request& request) {
    if (!request.has_header("Content-Length")) return std::nullopt;
    return lengthValue(request.get_header_value("Content-Length"));
}

RfResponse badRequestResponse() { return RfResponse::json(400, Value{{"status", 400}, {"message", "Bad Request"}}); }

RfResponse headTooLargeResponse() {
    return RfResponse::json(431, Value{{"status", 431}, {"message", "Request Header Fields Too Large"}});
}

RfResponse headTimeoutResponse() {
    return RfResponse::json(408, Value{{"status", 408}, {"message", "Request Timeout"}});
}

RfResponse notImplementedResponse() {
    return RfResponse::json(501, Value{{"status", 501}, {"message", "Not Implemented"}});
}

// The transfer codings of every Transfer-Encoding field, in order, in lower case.
std::vector<std::string> transferCodings(const httplib::Request& request) {
    std::vector<std::string> codings;
    const size_t fields = request.get_header_value_count("Transfer-Encoding");
    for (size_t i = 0; i < fields; ++i) {
        for (std::string& coding : CommonUtil::httpListLowered(request.get_header_value("Transfer-Encoding", i)))
            codings.push_back(std::move(coding));
    }
    return codings;
}

// The answer to a request whose body framing cannot be read with certainty
// (RFC 9112, 6.1 and 6.3), or nothing. Transfer-Encoding must end in chunked,
// once, and come alone: beside a Content-Length (one of two framings a peer
// on the way may have read by) or from an HTTP/1.0 client it is refused too.
// The library reads chunked alone (501 for another coding before it).
// Content-Length must be one number, given as often as the client likes.
std::optional<RfResponse> framingError(const httplib::Request& request) {
    if (request.has_header("Transfer-Encoding")) {
        const std::vector<std::string> codings = transferCodings(request);
        const auto chunked = std::count(codings.begin(), codings.end(), "chunked");
        if (codings.empty() || codings.back() != "chunked" || chunked > 1 || request.has_header("Content-Length") ||
            request.version == "HTTP/1.0") {
            return badRequestResponse();
        }
        if (codings.size() > 1) return notImplementedResponse();
        return std::nullopt;
    }
    const size_t lengths = request.get_header_value_count("Content-Length");
    if (lengths == 0) return std::nullopt;
    const std::optional<uint64_t> first = contentLength(request);
    for (size_t i = 0; i < lengths; ++i) {
        if (!first || lengthValue(request.get_header_value("Content-Length", i)) != first) return badRequestResponse();
    }
    return std::nullopt;
}

// What the head alone refuses, before any route is looked at: a body
// framing that cannot be read with certainty, then a length over the bound.
std::optional<RfResponse> headRefusal(const httplib::Request& request) {
    if (std::optional<RfResponse> refused = framingError(request)) {
        log::httpLogger().debug("Body framing refused: %s %r.", request.method, request.path);
        return refused;
    }
    if (contentLength(request) > RfWebApp::MAX_CONTENT_LENGTH) {
        log::httpLogger().debug("Content too large: %s %r.", request.method, request.path);
        return RfWebApp::tooLargeResponse();
    }
    return std::nullopt;
}

// What the connection of this thread (one thread per connection) has left
// unread. A body that was refused or not read to its end is still on the
// wire; it must never be read as the next request.
struct ConnectionState {
    bool routed = false;    // the current request reached the routing step
    bool bodyLeft = false;  // bytes of the current request's body may be unread
    bool closing = false;   // an answer on this connection has asked to close it
    bool bodyAllowed = false;  // the current request passed the checks before its body
};
thread_local ConnectionState connectionState;

// True when the request announces a body: any Transfer-Encoding, or a
// Content-Length that is not a single 0.
bool announcesBody(const httplib::Request& request) {
    if (request.has_header("Transfer-Encoding")) return true;
    const size_t lengths = request.get_header_value_count("Content-Length");
    if (lengths == 0) return false;
    return lengths > 1 || contentLength(request) != std::optional<uint64_t>(0);
}

// True when the library read the body with framing both sides agree on: a
// valid Content-Length, or one Transfer-Encoding field of exactly chunked
// (stricter than framingError, which also passes chunked beside empty list
// elements or fields, framing the library may read otherwise).
bool framingIsPlain(const httplib::Request& request) {
    const size_t encodings = request.get_header_value_count("Transfer-Encoding");
    if (encodings == 0) return !request.has_header("Content-Length") || contentLength(request).has_value();
    return encodings == 1 && !request.has_header("Content-Length") &&
           equalsIgnoreCase(request.get_header_value("Transfer-Encoding"), "chunked");
}

// The library keeps a connection after every answer it wrote in full; a body
// writer that reports failure once it has written the whole body makes it
// close the connection instead, the answer sent complete.
void closeAfter(httplib::Response& response) {
    connectionState.closing = true;
    auto body = std::make_shared<const std::string>(std::move(response.body));
    response.body.clear();
    const std::string type = response.get_header_value("Content-Type");
    for (const char* name : {"Content-Type", "Content-Length", "Connection", "Keep-Alive"}) response.headers.erase(name);
    response.set_header("Connection", "close");
    response.set_header("Content-Length", std::to_string(body->size()));
    if (body->empty()) {
        response.set_content_provider(type, [](size_t, httplib::DataSink&) { return false; });
        if (type.empty()) response.headers.erase("Content-Type");
        return;
    }
    response.set_content_provider(body->size(), type,
                                  [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                      const size_t from = std::min(offset, body->size());
                                      sink.write(body->data() + from, std::min(length, body->size() - from));
                                      return false;
                                  });
}

}  // namespace

RfHttpServer::RfHttpServer(std::unique_ptr<RfServerSocket> shared, std::unique_ptr<httplib::Server> server,
                           RfListener& listener, bool https)
    : shared_(std::move(shared)), server_(std::move(server)), listener_(listener), https_(https) {}

RfHttpServer::~RfHttpServer() { stop(); }

std::unique_ptr<RfHttpServer> RfHttpServer::create(bool https, const TlsServerSetup& setup) {
    auto shared = std::make_unique<RfServerSocket>();
    std::unique_ptr<httplib::Server> server;
    RfListener* listener = nullptr;
    if (https) {
        auto tls = std::make_unique<RfTlsServer>(
            [&setup](SSL_CTX& context) { return TlsContext::setupServerContext(context, setup); }, *shared);
        if (!tls->is_valid()) return nullptr;
        listener = tls.get();
        server = std::move(tls);
    } else {
        // The context is made for its certificate file only.
        if (!TlsContext::makeServerContext(setup)) return nullptr;
        auto plain = std::make_unique<RfPlainServer>(*shared);
        listener = plain.get();
        server = std::move(plain);
    }
    server->set_socket_options(reuseAddressOnly);
    // The library writes an answer's head and body as two writes; with
    // Nagle's rule the body waits for the client's delayed ACK of the head
    // (some 40 ms on every answer). Accepted connections inherit it.
    server->set_tcp_nodelay(true);
    return std::unique_ptr<RfHttpServer>(new RfHttpServer(std::move(shared), std::move(server), *listener, https));
}

ResultPair RfHttpServer::bind(const std::string& host, int port) {
    errno = 0;
    bool bound = false;
    if (port == 0) {
        boundPort_ = server_->bind_to_any_port(host);
        bound = boundPort_ > 0;
    } else {
        bound = server_->bind_to_port(host, port);
        if (bound) boundPort_ = port;
    }
    if (bound && !listener_.widenBacklog()) {
        log::httpLogger().warning("The listener keeps its short queue: %s", std::strerror(errno));
    }
    if (bound) return {0, ""};
    const int error = errno;
    if (error == 0) return {1, "Cannot bind " + host + ":" + std::to_string(port)};
    return {error, std::string(std::strerror(error))};
}

void RfHttpServer::installHandlers(const RfWebApp& app) {
    httplib::Server& server = *server_;
    const bool https = https_;
    server.set_keep_alive_max_count(KEEP_ALIVE_MAX_REQUESTS);
    server.set_keep_alive_timeout(KEEP_ALIVE_IDLE_SECONDS);
    server.set_payload_max_length(RfWebApp::MAX_CONTENT_LENGTH);
    RfConnectionTable* const table = &shared_->connections();
    server.new_task_queue = [table] { return new ThreadPerConnection(*table); };
    channel::ReadBudget* const budget = &bodyBudget_;
    // The most a body may hold: the one bound, or what the bodies in hand may hold together.
    const uint64_t bodyBound = std::min<uint64_t>(RfWebApp::MAX_CONTENT_LENGTH, budget->limit());

    // A client that waits for the go-ahead before its body gets the checks'
    // answer instead, and never sends the body: the framing, the request
    // size guard, the checks before the body and the body bound, in the
    // order a request without the wait meets them.
    server.set_expect_100_continue_handler([&app, https, bodyBound](const httplib::Request& in,
                                                                    httplib::Response& out) {
        if (RfConnectionStream* connection = currentConnection()) connection->endHead();
        std::optional<RfResponse> refused = headRefusal(in);
        if (!refused) refused = app.answerBeforeBody(toRequest(in, https), true);
        if (!refused && contentLength(in) > bodyBound) refused = RfWebApp::tooLargeResponse();
        if (!refused) {
            connectionState.bodyAllowed = true;
            return 100;
        }
        connectionState.bodyLeft = true;
        writeResponse(*refused, out);
        return out.status;
    });

    server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        if (RfConnectionStream* connection = currentConnection()) connection->endHead();
        ConnectionState& state = connectionState;
        if (state.closing) {
            // Only a HEAD answer cannot close its connection at once: what
            // follows it is never served.
            writeResponse(badRequestResponse(), response);
            return httplib::Server::HandlerResponse::Handled;
        }
        state.routed = true;
        state.bodyLeft = announcesBody(request);
        if (const std::optional<RfResponse> refused = headRefusal(request)) {
            state.bodyLeft = true;
            writeResponse(*refused, response);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    auto withoutBody = [&app, https](const httplib::Request& in, httplib::Response& out) {
        RfRequest request = toRequest(in, https);
        writeResponse(app.handle(request), out);
    };
    auto withBody = [&app, https, budget, bodyBound](const httplib::Request& in, httplib::Response& out,
                                                     const httplib::ContentReader& reader) {
        RfRequest request = toRequest(in, https);
        // Neither a length nor a coding: the request has no body (RFC 9112,
        // 6.3), and what follows it is the next request.
        const bool hasBody = announcesBody(in);
        if (!connectionState.bodyAllowed && hasBody) {
            if (const std::optional<RfResponse> refused = app.answerBeforeBody(request)) {
                writeResponse(*refused, out);
                return;
            }
        }
        // Held until the answer is made: the body lives that long.
        channel::BudgetedText body(budget);
        bool tooLarge = contentLength(in) > bodyBound;
        bool busy = false;
        const bool complete = !hasBody || (!tooLarge && reader([&](const char* data, size_t length) {
                                               if (body.size() + length > bodyBound) {
                                                   tooLarge = true;
                                                   return false;
                                               }
                                               busy = !body.append(data, length);
                                               return !busy;
                                           }));
        if (tooLarge) {
            log::httpLogger().debug("Content too large: %s %r.", in.method, in.path);
            writeResponse(RfWebApp::tooLargeResponse(), out);
            return;
        }
        if (busy) {
            writeResponse(RequestSlots::busyResponse(), out);
            return;
        }
        if (!complete) {
            writeResponse(badRequestResponse(), out);
            return;
        }
        if (framingIsPlain(in)) connectionState.bodyLeft = false;
        request.body = body.release();
        writeResponse(app.handle(request), out);
    };
    const std::string any = ".*";
    server.Get(any, withoutBody);
    server.Options(any, withoutBody);
    server.Post(any, withBody);
    server.Put(any, withBody);
    server.Patch(any, withBody);
    server.Delete(any, withBody);

    // Methods the library knows but routes none to (TRACE, CONNECT) get the
    // application's answer: 405 on a known path, the 404 reply elsewhere;
    // only once they reached routing, the library's refusals before it stand.
    // The library refuses a Range it cannot parse (416) before routing; a GET
    // is answered whole all the same, unless the library kept part of its
    // ranges (and would cut the answer to them). Its connection closes, as
    // after every answer that did not pass routing.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [&app, https](const httplib::Request& in, httplib::Response& out) {
            const bool unrouted = isUnroutedMethod(in.method) && connectionState.routed;
            const bool rangeRefused = out.status == 416 && !connectionState.routed && in.ranges.empty() &&
                                      (in.method == "GET" || in.method == "HEAD");
            if (!unrouted && !rangeRefused) return httplib::Server::HandlerResponse::Unhandled;
            if (RfConnectionStream* connection = currentConnection()) connection->endHead();
            RfRequest request = toRequest(in, https);
            writeResponse(app.handle(request), out);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        log::httpLogger().error("Request failed inside the HTTP server.");
        response.status = 500;
        response.set_content(toJsonText(Value{{"status", 500}, {"message", "Internal server error"}}),
                             std::string(RfResponse::JSON_TYPE));
    });
    // Every answer passes here just before it is written. One to a request
    // the library refused before routing (its framing unknown), or whose body
    // was not read to its end, closes the connection.
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        ConnectionState& state = connectionState;
        // The framework answers 400 to a head it could not read to its end.
        const RfConnectionStream* connection = currentConnection();
        if (connection && connection->refusal() == RfConnectionStream::Refusal::Head) {
            writeResponse(headTooLargeResponse(), response);
        }
        if (connection && connection->refusal() == RfConnectionStream::Refusal::HeadTime) {
            writeResponse(headTimeoutResponse(), response);
        }
        if (!state.routed || state.bodyLeft || state.closing) closeAfter(response);
        state.routed = false;
        state.bodyLeft = false;
        state.bodyAllowed = false;
    });
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        // The library learns the address only of a head it read whole.
        std::string client = request.remote_addr;
        if (const RfConnectionStream* connection = currentConnection(); client.empty() && connection) {
            int port = 0;
            connection->get_remote_ip_and_port(client, port);
        }
        logAccess(client, request.method + " " + request.target + " " + request.version, response.status);
    });
}

ResultPair RfHttpServer::listen(const RfWebApp& app) {
    installHandlers(app);
    errno = 0;
    if (server_->listen_after_bind()) return {0, ""};
    const int error = errno;
    if (error == 0) return {1, "The server stopped."};
    return {error, std::string(std::strerror(error))};
}

void RfHttpServer::stop() {
    if (server_ && server_->is_running()) server_->stop();
    // Connections waiting for their next request end now, not after their idle time.
    if (shared_) shared_->wake();
}

}  // namespace kelo
