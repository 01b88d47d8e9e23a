// The entry of bin/zil, shared by the shipped program and its test build:
// no arguments runs the service; the service starts each task as this same
// program in task mode ("--task", the task on standard input).
#pragma once

#include "tools/zil/Zil.h"

namespace kelo::zil {

int zilProgram(int argc, char** argv, Zil::Options options = {});

}  // namespace kelo::zil
