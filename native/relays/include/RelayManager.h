// The relay manager: one command per run (start, stop, switch, list).
#pragma once

// The program: returns its exit status.
int relay_manager_main(int argc, char** argv);
