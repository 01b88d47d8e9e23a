// OamRefresh, no arguments: run by the administrator after editing
// config/OAM.ini.
#include "bin/oamrefresh/OamRefresh.h"

int main() { return kelo::OamRefresh::main(); }
