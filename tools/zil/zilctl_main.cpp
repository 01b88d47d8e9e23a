// zilctl, the administrator's tool of the Zil service.
#include "tools/zil/ZilCtl.h"

int main(int argc, char** argv) { return kelo::zil::ZilCtl::main(argc, argv); }
