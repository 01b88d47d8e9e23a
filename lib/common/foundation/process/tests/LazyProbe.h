// A library the loader's tests open: nothing else in the test program
// links it, so whether it is mapped shows whether the loader opened it.
#pragma once

extern "C" int kelo_lazy_probe_add(int a, int b);
