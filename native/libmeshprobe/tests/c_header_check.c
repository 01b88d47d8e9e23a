/* The public header is plain C11: its records and checks compile here. */
#include "native/libmeshprobe/include/meshprobe.h"

int main(void) {
    MESHDETECT_STATISTIC_INFO_S info = {0};
    MeshDetectSlidePeriodStruct period = {0};
    return (int)(sizeof info + sizeof period) == 304 + 20 ? 0 : 1;
}
