// The accept loop's hold on one accepted connection: its own duplicate of
// the socket, which it alone closes, and the "released" mark the node sees.
// Shared by the loop and the node; the last of the two frees it.
#pragma once

#include <atomic>

struct conn_watch {
    std::atomic<int> refs;
    std::atomic<bool> released;
    int watch_fd;  // the loop's duplicate
    int node_fd;   // the node's number, for the log
};

void conn_watch_release(conn_watch* watch);
