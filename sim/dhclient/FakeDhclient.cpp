// dhclient stand-in. With "-r" it appends its arguments as one line to the
// file named by KELO_DHCLIENT_RECORD (when set) and exits 0. Otherwise it
// stays up, as a running client does, until it is ended by a signal: in
// the foreground with "-d", else in a detached child while the caller's
// process exits 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    bool release = false, foreground = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-r") == 0) release = true;
        if (std::strcmp(argv[i], "-d") == 0) foreground = true;
    }
    if (!release) {
        if (!foreground) {
            const pid_t child = fork();
            if (child != 0) return child < 0 ? 1 : 0;
            setsid();
            const int null = open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        }
        for (;;) pause();
    }
    if (const char* record = std::getenv("KELO_DHCLIENT_RECORD")) {
        if (FILE* out = std::fopen(record, "a")) {
            for (int i = 1; i < argc; ++i) std::fprintf(out, i == 1 ? "%s" : " %s", argv[i]);
            std::fputc('\n', out);
            std::fclose(out);
        }
    }
    return 0;
}
