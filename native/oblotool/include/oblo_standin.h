/* The messages on /dev/oblo when the path is a Unix stream socket in place
 * of the black-box driver (a development machine or a test world): the
 * tool sends one request per command or plain read and takes one answer,
 * which for the chunk command and a read carries the bytes. All fields are
 * in host byte order; peers run on one machine. */
#ifndef KELO_OBLO_STANDIN_H
#define KELO_OBLO_STANDIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* request.op: one of the ioctl numbers of oblotool.h, or a plain read. */
#define OBLO_STANDIN_READ 0x52454144u

typedef struct oblo_standin_request {
    uint32_t op;
    uint32_t length; /* chunk or read: bytes asked for */
    uint64_t offset; /* chunk: offset into the image region */
} oblo_standin_request;

typedef struct oblo_standin_answer {
    int32_t result;  /* 0, or a negative errno */
    uint32_t length; /* bytes that follow the answer */
    uint64_t value;  /* length queries: the region's length */
} oblo_standin_answer;

#ifdef __cplusplus
}
#endif

#endif /* KELO_OBLO_STANDIN_H */
