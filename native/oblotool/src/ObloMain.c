/* oblotool's command line: read a region (-r, user -r), parse an image
 * (-p), version and help. Exit status 0, or 254 on every failure. */
#define _GNU_SOURCE
#include "native/oblotool/include/oblotool.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>

/* Picks one action from the first argument and turns its outcome into the exit status. The word
   user is tested first and goes to user_command, which accepts just the read words; another first
   argument must match ALL_WORDS exactly before getopt_long sees it. File names are passed on
   unresolved, with NULL where the user gave none, so the reading and parsing functions supply the
   default names. */
#define OBLO_FAILURE 254

static void usage(void) {
    puts("Usage:");
    puts("oblotool <-r|-p|-v|-h>");
    puts("-r,--read [output filename]:                  read data from oblo");
    puts("-p,--parse <data filename> [parse filename]:  parse oblo original data");
    puts("-v,--version:                                 display the software version information");
    puts("-h,--help:                                    display the help information");
}

static void user_usage(void) {
    puts("Usage:");
    puts("oblotool user -r : operate with user region of oblo");
    puts("-r,--read [output filename]:                  read data from oblo");
}

/* Compares whole words and stops at the NULL, which must end the list. */
static int one_of(const char* word, const char* const* words) {
    for (; *words != NULL; ++words) {
        if (strcmp(word, *words) == 0) return 1;
    }
    return 0;
}

static const char* const READ_WORDS[] = {"-r", "--r", "--read", NULL};
/* getopt_long takes --r, --p, --v and --h as shortened long names; that works while no two long
   options begin with the same letter. */
static const char* const ALL_WORDS[] = {"-r", "--r", "--read",    "-p", "--p", "--parse", "-v",
                                        "--v", "--version", "-h", "--h", "--help", NULL};

static int user_command(int argc, char** argv) {
    if (argc < 3) {
        printf("%s: need a vaild option after 'user'\n", argv[0]);
        user_usage();
        return OBLO_FAILURE;
    }
    if (!one_of(argv[2], READ_WORDS)) {
        printf("%s: need a vaild option\n", argv[0]);
        user_usage();
        return OBLO_FAILURE;
    }
    if (oblo_read_user_region(argc > 3 ? argv[3] : NULL) != 0) {
        printf("Read data from oblo failed!\n");
        return OBLO_FAILURE;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return OBLO_FAILURE;
    }
    if (argc > 4) {
        puts("input parameter too much");
        usage();
        return OBLO_FAILURE;
    }
    if (strcmp(argv[1], "user") == 0) return user_command(argc, argv);
    /* getopt_long alone would also take joined or cut forms such as -rv or --pars; this exact
       match keeps them out. */
    if (!one_of(argv[1], ALL_WORDS)) {
        printf("%s: need a vaild option\n", argv[0]);
        usage();
        return OBLO_FAILURE;
    }
    static const struct option options[] = {{"read", no_argument, NULL, 'r'},
                                            {"parse", required_argument, NULL, 'p'},
                                            {"version", no_argument, NULL, 'v'},
                                            {"help", no_argument, NULL, 'h'},
                                            {NULL, 0, NULL, 0}};
    /* Only the first option is acted on. */
    const int option = getopt_long(argc, argv, "rp:vh", options, NULL);
    switch (option) {
        case 'r':
            /* For -r out.img optind is 2 and argv[2] names the output; after a bare -r it equals
               argc and NULL is passed. */
            if (oblo_read_image_region(optind < argc ? argv[optind] : NULL) != 0) {
                printf("Read data from oblo failed!\n");
                return OBLO_FAILURE;
            }
            return 0;
        case 'p':
            /* With -p data.img out.txt, optarg is argv[2] and optind is 3, the optional report
               name. */
            if (oblo_parse_file(optarg, optind < argc ? argv[optind] : NULL) != 0) {
                printf("Parse oblo data failed!\n");
                return OBLO_FAILURE;
            }
            printf("Parse oblo data succeed!\n");
            return 0;
        case 'v':
            printf("The software version is:%s\n", OBLO_VERSION);
            return 0;
        case 'h':
            usage();
            return 0;
        /* Reached when -p has no file name, for which getopt_long returns '?'. */
        default:
            usage();
            return OBLO_FAILURE;
    }
}
