// The administrator's command-line tool, run by hand on the host.
#include "tools/kelocli/KeloCli.h"

int main(int argc, char** argv) { return kelo::cli::KeloCli::main(argc, argv); }
