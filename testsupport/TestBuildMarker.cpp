// Linked into every test program (kelo_add_test): marks the process as a
// test, so the host guard (lib/Linux/HostGuard) refuses the real host's
// watchdog device and soft-offline file.
extern "C" int kelo_test_build_marker() { return 1; }
