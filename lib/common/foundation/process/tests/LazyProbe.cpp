/*
 * Gives the probe library one exported function that adds two ints.
 */
#include "lib/common/foundation/process/tests/LazyProbe.h"

extern "C" int kelo_lazy_probe_add(int a, int b) { return a + b; }
