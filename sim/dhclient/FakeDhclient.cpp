// dhclient stand-in. With "-r" it appends its arguments as one line to the
// file named by KELO_DHCLIENT_RECORD (when set) and exits 0; otherwise it
// stays up, as a running client does, until it is ended by a signal.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    bool release = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-r") == 0) release = true;
    if (!release) {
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
