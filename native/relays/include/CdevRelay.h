// The char-device relay cdevrelay: command line, start, the queue of
// messages read from the device, host link ids, its threads and teardown.
#pragma once

#include "native/relays/include/RelayNode.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr size_t MSG_QUEUE_MAX_SLOTS = 1000;
constexpr int64_t MSG_EXPIRY_SECONDS = 600;
constexpr int64_t MSG_COLLECT_SECONDS = 10;
constexpr uint32_t HOST_LINK_ID_START = 0xDB0700;
constexpr int HEARTBEAT_SECONDS = 10;
constexpr int CDEV_LISTEN_PORT_MIN = 1024;

// A link's share of the queue: holding this many messages, it reads no
// more of its client's data until the client takes some, so that the BMC
// gets no more requests of it (and a request/answer link no more answers).
constexpr size_t LINK_QUEUE_SHARE = 100;
// The most one forwarding link may hold while half the queue is taken:
// answers to what it sent before it waited still arrive (what the BMC's
// side holds of its requests: socket buffers of some MiB); a link that gets
// more (a BMC service that sends on regardless of its client) is ended: it
// takes no more, its client gets what it holds, then the end. When the
// whole queue stays full the forwarding link that holds the most is ended
// at once, its messages dropped. A stream is only ever cut short, never
// given a gap.
constexpr size_t LINK_QUEUE_LIMIT = 400;

enum : int { QUEUE_TAKEN = 0, QUEUE_DROPPED = -1, QUEUE_NO_MEMORY = -2, QUEUE_FULL = -3 };
// Queues a message read from the device: QUEUE_TAKEN when it now belongs to
// the queue; QUEUE_DROPPED when it is not wanted (its id is held by no
// connection, or its link was ended for what it holds); QUEUE_NO_MEMORY;
// QUEUE_FULL when every slot holds a message (said once per episode).
int queue_message(io_buf* io);
// Ends the forwarding link that holds the most messages, which go at once;
// false when no such link holds any (only links being set up and the BMC's
// new requests fill the queue).
bool make_room();
// Waits up to the given time (on the relays' clock) for a free slot; whether
// there is one.
bool wait_queue_room(uint64_t milliseconds);
// The link's connection forwards: from now on its client can take what
// comes, and the link may be ended for what it holds.
void link_forwarding(const uint8_t host_link_id[4]);
// The oldest queued message for the host link id, taken out; or none.
io_buf* take_message_for(const uint8_t host_link_id[4]);
// The same, waiting up to the given time on the relays' clock for one to be
// queued (or the link to be ended).
io_buf* wait_message_for(const uint8_t host_link_id[4], uint64_t milliseconds);
// Whether the link may send more of its client's data: it holds less than
// its share, and the relay has not ended it. Waits up to the given time for
// its client to take enough.
bool link_may_send(const uint8_t host_link_id[4], uint64_t milliseconds);
// Whether the relay ended the link for what it held: no more messages come
// for it; its connection is to end once it has sent what is queued, and
// tell the BMC.
bool link_ended(const uint8_t host_link_id[4]);
// Releases what has no header or waited longer than its expiry; the count.
int collect_garbage();
size_t queued_messages();

// A fresh host link id in wire bytes (little-endian counter), never 0 and
// never one a connected node holds or that is still held (an unheld id has
// no queued messages: its release flushed them, and messages for it are
// refused). The id is held until release_host_link_id.
void new_host_link_id(node_list* connected, uint8_t id[4]);
// The connection of the id has ended: its queued messages are flushed, and
// later ones are dropped as they come (the first of them logged).
void release_host_link_id(const uint8_t id[4]);

// The connections: the node operations of the state machine, the BMC's own
// connections and datagrams, and the forwarding of connected nodes.
extern const node_ops CDEV_NODE_OPS;
constexpr uint16_t CHANNEL_PORT_DEFAULT = 8091;
// The list of connected nodes, and the agent's channel port, which the BMC
// may not open.
void cdev_connections_init(node_list* connected, uint16_t channel_port);
// The agent user, whose local sockets are served besides root's.
void cdev_set_local_user(uid_t uid);
// One new message of the BMC (host link id 0); true when it now belongs to
// a node (and is no longer the caller's to release).
bool handle_cdev_message(io_buf* io);
// One message of the BMC to the node's socket: 1 data sent, 0 a close,
// -1 anything else.
int cdev_check_and_forward_msg(relay_node* node, io_buf* msg);
// A BMC datagram to a local UDP port.
int cdev_handle_forward_msg(io_buf* msg);

// The program: returns its exit status (or never returns).
int cdevrelay_main(int argc, char** argv);

#ifdef RELAYS_TEST_HOOKS
void cdevrelay_test_set_link_counter(uint32_t value);
void cdevrelay_test_reset_queue();
#endif
