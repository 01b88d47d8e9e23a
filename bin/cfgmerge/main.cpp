// CfgMerge oldConfigDirectory newConfigDirectory isVMware: run by the
// installation scripts during an upgrade.
#include "bin/cfgmerge/CfgMerge.h"

int main(int argc, char** argv) { return kelo::CfgMerge::main(argc, argv); }
