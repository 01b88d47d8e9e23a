// The report printers in process: the raw-value forms, the attribute
// table's rules and the standalone blocks, their standard output captured.
#include "native/libdiskagent/src/Internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

}  // namespace
