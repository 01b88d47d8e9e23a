/* The public header is plain C11: its records and checks compile here. */
#include "native/libdiskagent/include/diskagent.h"

int main(void) {
    DISK_PD_INFO_S info = {0};
    SL_EVENT_DETAIL_T event = {0};
    return (int)(sizeof info + sizeof event) == 264 + 268 ? 0 : 1;
}
