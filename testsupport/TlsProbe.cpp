// kelo_tls_probe <port> <request> [pieces]: a raw TLS 1.2 client of the
// request channel that verifies nothing. It sends the request (the end
// marker added when its length is a multiple of 1024), in the given number
// of TLS records handed over together, and prints the reply. Tests run it
// as other users to see what the channel grants a caller it cannot trust.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kelo_tls_probe <port> <request> [pieces]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    std::string request = argv[2];
    if (request.size() % 1024 == 0) request += ";;over;";
    const int pieces = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 1;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL* ssl = SSL_new(context);
    // Records are gathered in a buffer and flushed together, so the pieces
    // reach the server as separate records of one message.
    BIO* socketBio = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* buffer = BIO_new(BIO_f_buffer());
    BIO_set_write_buffer_size(buffer, 1 << 20);
    BIO_push(buffer, socketBio);
    SSL_set_bio(ssl, buffer, buffer);
    if (SSL_connect(ssl) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    const size_t step = (request.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < request.size(); at += step) {
        const size_t length = std::min(step, request.size() - at);
        if (SSL_write(ssl, request.data() + at, static_cast<int>(length)) <= 0) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
    }
    BIO_flush(buffer);
    std::string reply;
    char chunk[4096];
    for (;;) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        reply.append(chunk, static_cast<size_t>(n));
    }
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
    return 0;
}
