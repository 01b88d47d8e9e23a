/* The public header is plain C11: its records and checks compile here. */
#include "native/liblinkoam/include/linkoam.h"

int main(void) {
    OAM_DISCOVERY_INFO_S discovery = {0};
    OAM_STATISTIC_INFO_S statistic = {0};
    return (int)(sizeof discovery + sizeof statistic) == 32 + 72 ? 0 : 1;
}
