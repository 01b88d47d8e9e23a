// The rule at the bound of open connections, on a small table over socket
// pairs: the server's end of each connection is one end of a pair, and a
// connection taken back sees its socket shut (its peer reads the end).
#include "bin/RedfishServer/RfConnection.h"

#include <gtest/gtest.h>

#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelo {
namespace {

using Place = std::shared_ptr<RfConnectionTable::Place>;

class SocketPair {
public:
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_); }
    ~SocketPair() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int server() const { return fds_[0]; }
    // True once the server's end was shut, within the time.
    bool shutWithin(std::chrono::milliseconds time) const {
        pollfd fd{fds_[1], POLLIN, 0};
        char byte;
        return ::poll(&fd, 1, static_cast<int>(time.count())) == 1 && ::recv(fds_[1], &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    int fds_[2] = {-1, -1};
};

struct Connection {
    SocketPair pair;
    Place place;
};

// The table full of connections in the given states; a new connection is
// admitted on another thread, the way the accepting thread waits for room.
class ConnectionTableTest : public ::testing::Test {
protected:
    // The closed connection's end is awaited as long as a test may take.
    RfConnectionTable table{3, std::chrono::minutes(5)};
    Connection connections[3];

    void fill() {
        for (Connection& connection : connections) {
            connection.place = table.admit();
            ASSERT_TRUE(connection.place);
            ASSERT_TRUE(table.attach(*connection.place, connection.pair.server()));
        }
        ASSERT_EQ(table.open(), 3u);
    }
    // Ends the connection as its thread would.
    void end(Connection& connection) {
        table.detach(*connection.place);
        table.leave(connection.place);
    }
};

TEST_F(ConnectionTableTest, MidRequestIsClosedBeforeKeptThenLongestWaitingFirst) {
    fill();
    RfConnectionTable::waitBegins(*connections[0].place, true);   // kept, waiting longest
    RfConnectionTable::waitBegins(*connections[1].place, false);  // in the middle of a request
    RfConnectionTable::waitBegins(*connections[2].place, false);  // the same, since later

    std::future<Place> admitted = std::async(std::launch::async, [&] { return table.admit(); });
    ASSERT_TRUE(connections[1].pair.shutWithin(std::chrono::seconds(30)));
    EXPECT_FALSE(connections[0].pair.shutWithin(std::chrono::milliseconds(0)));
    EXPECT_FALSE(connections[2].pair.shutWithin(std::chrono::milliseconds(0)));
    // The new connection has its place once the closed one has ended.
    end(connections[1]);
    const Place place = admitted.get();
    ASSERT_TRUE(place);
    EXPECT_EQ(table.open(), 3u);

    // With no connection in the middle of a request, the kept one goes.
    RfConnectionTable::waitEnds(*connections[2].place);
    SocketPair newest;
    ASSERT_TRUE(table.attach(*place, newest.server()));
    admitted = std::async(std::launch::async, [&] { return table.admit(); });
    ASSERT_TRUE(connections[0].pair.shutWithin(std::chrono::seconds(30)));
    end(connections[0]);
    EXPECT_TRUE(admitted.get());
}

TEST_F(ConnectionTableTest, ConnectionsBeingAnsweredAreNeverClosed) {
    fill();
    // Attached and not waiting on their clients: the server works on all three.
    EXPECT_FALSE(table.admit());
    for (Connection& connection : connections) EXPECT_FALSE(connection.pair.shutWithin(std::chrono::milliseconds(0)));
    EXPECT_EQ(table.open(), 3u);
    // One that waits on its client again may go.
    RfConnectionTable::waitBegins(*connections[2].place, true);
    std::future<Place> admitted = std::async(std::launch::async, [&] { return table.admit(); });
    ASSERT_TRUE(connections[2].pair.shutWithin(std::chrono::seconds(30)));
    end(connections[2]);
    EXPECT_TRUE(admitted.get());
}

}  // namespace
}  // namespace kelo
