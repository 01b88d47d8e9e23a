// Frames as the engine builds them, the checks of received frames and what a
// received Local TLV does to a port, on records of the parked engine (its
// manual clock never moves here).
#include "native/liblinkoam/tests/OamWorld.h"

#include <cstring>
#include <string>

namespace {

using kelo::test::oam::EngineTest;
using kelo::test::oam::Frame;
using kelo::test::oam::macOf;
using kelo::test::oam::Wire;

// The result starts at a non-zero value so that the zeros expected for empty or null data prove
// that oam_crc_calc wrote them; a call that left the result alone would return 0x12345678.
uint32_t crcOf(const uint8_t* data, uint32_t length) {
    uint32_t crc = 0x12345678;
    oam_crc_calc(data, length, &crc);
    return crc;
}
// Reads four bytes with the most significant first and no bounds check, so the frame must hold at
// least at + 4 bytes. Each byte is widened before its shift, so that a top byte of 0x80 or more
// does not shift into the sign bit of an int.
uint32_t big32(const Frame& f, size_t at) {
    return (uint32_t{f[at]} << 24) | (uint32_t{f[at + 1]} << 16) | (uint32_t{f[at + 2]} << 8) | f[at + 3];
}
void putBig32(Frame& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

TEST(OamCrc, KnownValues) {
    const char* check = "123456789";
    // 0xCBF43926 is the usual check value of CRC-32 over the digits 1 to 9, so it pins polynomial,
    // bit order, start value and final inversion together.
    EXPECT_EQ(crcOf(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
    EXPECT_EQ(crcOf(reinterpret_cast<const uint8_t*>(check), 0), 0u);
    EXPECT_EQ(crcOf(nullptr, 9), 0u);
    oam_crc_calc(reinterpret_cast<const uint8_t*>(check), 9, nullptr);  // nothing to write to: no crash
}

// The helpers write record fields directly and call the send and receive functions on the test's
// own thread, with no engine tick between. A test therefore has to set up link state, discovery
// state and send budget itself before each step.
class OamFrames : public EngineTest {
protected:
    // The port sends `count` PDUs of the local TLV alone.
    static std::vector<Frame> sendLocal(uint32_t port, int count) {
        OAM_PORT_INFO_S* p = record(port);
        p->discovery.discovery_state = ACTIVE_SEND_LOCAL;
        // Far above the 13 PDUs that the longest run here asks for, so the budget does not end a
        // run early.
        p->send_budget = 1000;
        // Without this the returned list would also hold frames the port sent before this call.
        Wire::the().clear();
        // EXPECT, because the ASSERT macros return void and cannot stand in a function that
        // returns a value. The port is left in ACTIVE_SEND_LOCAL afterwards.
        for (int i = 0; i < count; ++i) EXPECT_EQ(oam_send_info_oam_pdu(p), 0);
        return Wire::the().sentBy(port);
    }
    // Frames are taken only while the port's last polled link and enable
    // states are up.
    static void linkUp(uint32_t port) {
        record(port)->last_link_state = 1;
        record(port)->last_enable_state = 1;
    }
    // The port initialised afresh, its link seen up, in the state.
    static OAM_PORT_INFO_S* freshIn(uint32_t port, uint32_t state) {
        OAM_PORT_INFO_S* p = record(port);
        init_port_entry(p);
        // Has to follow init_port_entry, which leaves the link not seen up; the other way round
        // the port would drop its frames.
        linkUp(port);
        p->discovery.discovery_state = state;
        return p;
    }
    // Takes the frame by value, so the caller's base frame stays intact for the next case.
    static Frame with(Frame frame, size_t at, uint8_t value) {
        frame[at] = value;
        return frame;
    }
    // Puts the frame straight into the port's buffer and processes it there, without passing the
    // wire. Bytes beyond the frame's length keep what an earlier frame left.
    static int receive(uint32_t port, const Frame& frame) {
        OAM_PORT_INFO_S* p = record(port);
        std::memcpy(p->receive_buffer, frame.data(), frame.size());
        return oam_receive_pkt_process(p, static_cast<uint32_t>(frame.size()));
    }
    static OAM_STATISTIC_INFO_S stats(uint32_t port) {
        OAM_STATISTIC_INFO_S s{};
        EXPECT_EQ(oam_api_get_statistic_info(port, &s), 0);
        return s;
    }
};

TEST_F(OamFrames, PlainPdusAreShortWithZeroFillAndCoveringCrc) {
    ASSERT_EQ(add(1), 0);
    const auto frames = sendLocal(1, 6);
    ASSERT_EQ(frames.size(), 6u);
    const auto mac = macOf(1);
    for (const Frame& f : frames) {
        ASSERT_EQ(f.size(), 75u);
        EXPECT_EQ(Frame(f.begin(), f.begin() + 6), (Frame{0x01, 0x80, 0xC2, 0x00, 0x00, 0x02}));
        EXPECT_EQ(Frame(f.begin() + 6, f.begin() + 12), Frame(mac.begin(), mac.end()));
        EXPECT_EQ(f[12], 0x88);
        EXPECT_EQ(f[13], 0x09);
        EXPECT_EQ(f[14], 0x03);
        // 0x78 is 0x08 + 0x10 for the local pair and 0x20 + 0x40 for the remote pair.
        EXPECT_EQ(f[15] * 256 + f[16], 0x78);  // both evaluating and stable pairs set after initialisation
        EXPECT_EQ(f[17], 0x00);
        // Local TLV: type, length, version 1, revision 0, state 0, passive, 1518, OUI, interval 2, lost 30.
        EXPECT_EQ(Frame(f.begin() + 18, f.begin() + 34),
                  (Frame{0x01, 0x10, 1, 0, 0, 0, 0, 0x05, 0xEE, mac[0], mac[1], mac[2], 2, 30, 0, 0}));
        // The place of the Remote TLV stays zero while the port sends its Local TLV alone.
        EXPECT_EQ(Frame(f.begin() + 34, f.begin() + 50), Frame(16, 0));
        EXPECT_EQ(std::string(f.begin() + 50, f.begin() + 54), "MCCA");
        // All six frames carry the number 1: without loss detection it does not advance from PDU
        // to PDU.
        EXPECT_EQ(big32(f, 54), 1u);
        EXPECT_EQ(Frame(f.begin() + 58, f.begin() + 61), (Frame{0xFF, 0xFF, 0xFF}));
        for (size_t i = 61; i < 71; ++i) EXPECT_EQ(f[i], 0x00) << i;
        // The CRC leaves out both MAC addresses and itself: it starts at the EtherType in byte 12
        // and covers 59 bytes, up to byte 70.
        EXPECT_EQ(big32(f, 71), crcOf(f.data() + 12, 59));
    }
    OAM_STATISTIC_INFO_S s = stats(1);
    EXPECT_EQ(s.send_pkt_cnt, 6u);
    EXPECT_EQ(s.send_short_pkt_cnt, 6u);
}

TEST_F(OamFrames, DetectionCyclesLengthsAndFills) {
    ASSERT_EQ(add(1), 0);
    ASSERT_EQ(oam_api_set_lost_pkt_detect_enable_by_port(1, 1), 0);
    ASSERT_EQ(oam_api_set_err_pkt_detect_enable_by_port(1, 1), 0);
    const auto frames = sendLocal(1, 13);
    ASSERT_EQ(frames.size(), 13u);
    // With PDUs counted from 1, number n takes its length from n % 12: 0 to 3 give 75 bytes, 4 to
    // 7 give 512 and 8 to 11 give 1500. The first short run thus has only three PDUs, and number
    // 12 starts the cycle again.
    const std::vector<size_t> lengths = {75, 75, 75, 512, 512, 512, 512, 1500, 1500, 1500, 1500, 75, 75};
    // The fill follows n % 4: 1 gives FF, 2 gives 55, 3 gives AA and 0 gives 00. Three fill rounds
    // fit one length cycle, so each length is sent with all four fills.
    const std::vector<uint8_t> fills = {0xFF, 0x55, 0xAA, 0x00, 0xFF, 0x55, 0xAA, 0x00, 0xFF, 0x55, 0xAA, 0x00, 0xFF};
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        ASSERT_EQ(f.size(), lengths[i]) << "PDU " << i + 1;
        EXPECT_EQ(f[61], fills[i]) << "PDU " << i + 1;
        // The fill runs from byte 61 to just before the four CRC bytes. ASSERT stops at the first
        // wrong byte instead of reporting up to some 1400 of them.
        for (size_t k = 62; k < f.size() - 4; ++k) ASSERT_EQ(f[k], fills[i]) << "PDU " << i + 1 << " byte " << k;
        // 16 is the 12 address bytes plus the 4 CRC bytes, so a 1500-byte PDU has 1484 bytes
        // covered.
        EXPECT_EQ(big32(f, f.size() - 4), crcOf(f.data() + 12, static_cast<uint32_t>(f.size() - 16)));
    }
    const OAM_STATISTIC_INFO_S s = stats(1);
    EXPECT_EQ(s.send_short_pkt_cnt, 5u);
    EXPECT_EQ(s.send_middle_pkt_cnt, 4u);
    EXPECT_EQ(s.send_long_pkt_cnt, 4u);
}

TEST_F(OamFrames, PeerWithoutExtensionSwitchesToPlainEfmPdus) {
    ASSERT_EQ(add(1), 0);
    ASSERT_EQ(add(2), 0);
    ASSERT_EQ(oam_api_set_lost_pkt_detect_enable_by_port(1, 1), 0);
    Frame peer = sendLocal(2, 1).at(0);
    std::fill(peer.begin() + 50, peer.end(), 0);  // no marker, no CRC
    // With error-packet detection on such frames fail the CRC: no progress.
    ASSERT_EQ(oam_api_set_err_pkt_detect_enable_by_port(1, 1), 0);
    linkUp(1);
    record(1)->discovery.discovery_state = ACTIVE_SEND_LOCAL;
    // A frame dropped for its CRC still returns 0; only the error count and the unchanged state
    // tell it from an accepted one.
    ASSERT_EQ(receive(1, peer), 0);
    EXPECT_EQ(record(1)->discovery.discovery_state.load(), static_cast<uint32_t>(ACTIVE_SEND_LOCAL));
    EXPECT_EQ(stats(1).err_pkt_cnt, 1u);
    EXPECT_EQ(record(1)->peer_protocol, PRIVATE_OAM);

    ASSERT_EQ(oam_api_set_err_pkt_detect_enable_by_port(1, 0), 0);
    ASSERT_EQ(receive(1, peer), 0);
    EXPECT_EQ(record(1)->discovery.discovery_state.load(), static_cast<uint32_t>(SEND_LOCAL_REMOTE_OK));
    EXPECT_EQ(record(1)->peer_protocol, EFM);
    // This sets the port back to ACTIVE_SEND_LOCAL but keeps the peer protocol just learned, which
    // decides the format of the six PDUs.
    const auto frames = sendLocal(1, 6);
    for (const Frame& f : frames) {
        ASSERT_EQ(f.size(), 75u);
        EXPECT_EQ(Frame(f.begin() + 50, f.end()), Frame(25, 0));
    }
    // Loss detection is still on from the start of the test, yet for an EFM peer the length does
    // not cycle and no sequence number is used up.
    EXPECT_EQ(record(1)->pdu_sequence, 0u);
}

TEST_F(OamFrames, ReceiveChecksDropFramesAsListed) {
    ASSERT_EQ(add(1), 0);
    ASSERT_EQ(add(2), 0);
    const Frame good = sendLocal(2, 1).at(0);
    Frame otherDestination = good;
    otherDestination[5] = 0x03;
    Frame ownSource = good;
    const auto mac = macOf(1);
    std::copy(mac.begin(), mac.end(), ownSource.begin() + 6);
    Frame notInformation = good;
    notInformation[17] = 0x01;
    // One byte less than the 60 bytes that the cascade test below shows being accepted.
    Frame tooShort(good.begin(), good.begin() + 59);
    Frame tooLong = good;
    // One byte more than 1514, the largest untagged Ethernet frame without its check sequence.
    tooLong.resize(1515, 0);
    struct Case {
        const char* name;
        Frame frame;
        int result;
        // The expected receive count, which also picks the expected state: 1 means that the frame
        // reached discovery and moved the port on.
        uint64_t counted;
    };
    // Bad lengths, addresses and the port's own source return an error, whereas another OAM code
    // is dropped quietly with 0. Only the good frame is counted.
    const std::vector<Case> cases = {
        {"59 bytes", tooShort, OAM_ERR_INVALID, 0},     {"1515 bytes", tooLong, OAM_ERR_INVALID, 0},
        {"other destination", otherDestination, OAM_ERR_RANGE, 0},
        {"own source", ownSource, OAM_ERR_SAME_MAC, 0}, {"code 1", notInformation, 0, 0},
        {"good", good, 0, 1},
    };
    for (const Case& c : cases) {
        linkUp(1);
        init_port_entry(record(1));
        // init_port_entry has just cleared the link state along with the counters, so the link
        // must be marked up again or even the good frame would be dropped.
        linkUp(1);
        record(1)->discovery.discovery_state = ACTIVE_SEND_LOCAL;
        EXPECT_EQ(receive(1, c.frame), c.result) << c.name;
        EXPECT_EQ(record(1)->statistic.recv_pkt_cnt, c.counted) << c.name;
        EXPECT_EQ(record(1)->discovery.discovery_state.load(), c.counted == 1 ? SEND_LOCAL_REMOTE_OK : ACTIVE_SEND_LOCAL)
            << c.name;
    }
    // While the link was not seen up, frames are read and dropped.
    init_port_entry(record(1));
    record(1)->discovery.discovery_state = ACTIVE_SEND_LOCAL;
    EXPECT_EQ(receive(1, good), 0);
    EXPECT_EQ(record(1)->statistic.recv_pkt_cnt, 0u);
}

TEST_F(OamFrames, TaggedFrameIsHandledAsItsUntaggedLength) {
    ASSERT_EQ(add(1), 0);
    ASSERT_EQ(add(2), 0);
    ASSERT_EQ(oam_api_set_err_pkt_detect_enable_by_port(1, 1), 0);
    ASSERT_EQ(oam_api_set_lost_pkt_detect_enable_by_port(1, 1), 0);
    ASSERT_EQ(oam_api_set_err_link_detect_enable_by_port(1, 1), 0);
    ASSERT_EQ(oam_api_set_err_pkt_detect_enable_by_port(2, 1), 0);
    Frame untagged = sendLocal(2, 1).at(0);  // 75 bytes, fill FF
    ASSERT_EQ(untagged.size(), 75u);
    untagged[58] = 7;  // cascade bytes the receiver keeps
    // The CRC covers the cascade bytes, so it has to be computed again after byte 58 changed.
    putBig32(untagged, 71, crcOf(untagged.data() + 12, 59));
    Frame tagged(untagged.size() + 4, 0);
    // The tag goes in behind the two addresses: bytes 0 to 11 stay and the rest moves up by four.
    // The CRC is left as it was, so the receiver must take the tag out of the calculation for it
    // to match.
    for (size_t i = 0; i < untagged.size(); ++i) tagged[i < 12 ? i : i + 4] = untagged[i];
    // Byte 13 is already zero, which makes the tag type 0x8100; bytes 14 and 15 then give VLAN
    // 4094 with priority 0.
    tagged[12] = 0x81;
    tagged[14] = 0x0F;
    tagged[15] = 0xFE;
    ASSERT_EQ(tagged.size(), 79u);
    EXPECT_EQ(oam_api_pkt_check(tagged.data()), 1);

    linkUp(1);
    record(1)->discovery.discovery_state = ACTIVE_SEND_LOCAL;
    ASSERT_EQ(receive(1, tagged), 0);
    const OAM_STATISTIC_INFO_S s = stats(1);
    EXPECT_EQ(s.recv_pkt_cnt, 1u);
    EXPECT_EQ(s.recv_short_pkt_cnt, 1u);
    EXPECT_EQ(s.err_pkt_cnt, 0u);
    EXPECT_EQ(record(1)->lost_pkt.short_pkt_cnt.load(), 1u);
    // The 7 written at untagged byte 58 lies at byte 62 of the tagged frame.
    EXPECT_EQ(record(1)->err_link.remote_cascade_info[0].load(), 7u);
    EXPECT_EQ(record(1)->discovery.discovery_state.load(), SEND_LOCAL_REMOTE_OK);

    // One corrupted fill byte fails the CRC: counted as an error, dropped.
    tagged[70] ^= 0x01;
    // Byte 70 of the tagged frame is byte 66 without the tag, inside the fill of 61 to 70, so no
    // header or TLV check can notice the change.
    ASSERT_EQ(receive(1, tagged), 0);
    EXPECT_EQ(stats(1).err_pkt_cnt, 1u);
    EXPECT_EQ(record(1)->err_window_count, 1u);
    // Still 1: a corrupted frame goes to the error window and does not count as arrived for loss
    // detection.
    EXPECT_EQ(record(1)->lost_pkt.short_pkt_cnt.load(), 1u);
}

TEST_F(OamFrames, PassivePortAdoptsOnlyLegalPeerTimes) {
    ASSERT_EQ(add(1), 0);
    ASSERT_EQ(add(2), 0);
    const Frame base = sendLocal(2, 1).at(0);
    struct Case {
        uint8_t interval, lostLink;
        uint32_t wantInterval, wantLostLink;
    };
    // Both bytes are in units of 100 ms and are adopted together or not at all. Zero in either, an
    // interval of 13, or a lost-link time below the interval (3 and 2) keeps 200 and 3000; an
    // interval of 12 with an equal lost-link time is still legal.
    const std::vector<Case> cases = {{3, 12, 300, 1200}, {0, 12, 200, 3000}, {3, 0, 200, 3000},
                                     {13, 20, 200, 3000}, {3, 2, 200, 3000},  {12, 12, 1200, 1200}};
    for (const Case& c : cases) {
        OAM_PORT_INFO_S* p = record(1);
        // An earlier row may have adopted other times, as the first leaves 300 and 1200, while the
        // rejecting rows expect 200 and 3000.
        p->discovery.send_pkt_interval = 200;
        p->discovery.lost_link_time = 3000;
        init_port_entry(p);
        linkUp(1);
        p->discovery.discovery_state = PASSIVE_WAIT;
        Frame f = base;
        // The Local TLV starts at byte 18, so 18 + n is its byte n: 2 is the version, 12 the
        // interval and 13 the lost-link time.
        f[18 + 2] = 2;  // version 2
        f[18 + 12] = c.interval;
        f[18 + 13] = c.lostLink;
        ASSERT_EQ(receive(1, f), 0);
        const OAM_DISCOVERY_INFO_S info = discovery(1);
        EXPECT_EQ(info.send_pkt_interval, c.wantInterval) << int{c.interval};
        EXPECT_EQ(info.lost_link_time, c.wantLostLink) << int{c.interval};
        EXPECT_EQ(info.discovery_state, SEND_LOCAL_REMOTE_OK) << "a version-2 peer satisfies whatever it advertises";
        EXPECT_EQ(p->current_version.load(), 2);
        // These stay at 2 and 30 even where the peer's times were adopted: adoption changes the
        // times in use, not the advertised ones.
        EXPECT_EQ(p->advertised_interval.load(), 2);
        EXPECT_EQ(p->advertised_lost_link.load(), 30);
        // The countdown is in ticks of 100 ms, so 1200 ms gives 12 and 3000 ms gives 30.
        EXPECT_EQ(p->lost_link_countdown, c.wantLostLink / 100);
    }
}

// A well-formed Local TLV the port cannot accept is stored and sent back:
// the port answers with both TLVs.
TEST_F(OamFrames, StateByteMismatchOrUnknownVersionIsNotSatisfied) {
    ASSERT_EQ(add(1), 0);
    ASSERT_EQ(add(2), 0);
    const Frame base = sendLocal(2, 1).at(0);
    struct Case {
        const char* name;
        uint32_t at;
        uint8_t value;
    };
    for (const Case& c : {Case{"peer state 4", 18 + 5, 4}, Case{"version 3", 18 + 2, 3}}) {
        freshIn(1, ACTIVE_SEND_LOCAL);
        const Frame f = with(base, c.at, c.value);
        ASSERT_EQ(receive(1, f), 0) << c.name;
        EXPECT_EQ(discovery(1).discovery_state, SEND_LOCAL_REMOTE) << c.name;
        // 0x18 is the local evaluating and stable pair. Both bits are set after initialisation and
        // both are cleared once the peer is found unsatisfying.
        EXPECT_EQ(record(1)->local_flags & 0x18, 0) << c.name;
        Wire::the().clear();
        ASSERT_EQ(oam_send_info_oam_pdu(record(1)), 0) << c.name;
        const auto sent = Wire::the().sentBy(1);
        ASSERT_EQ(sent.size(), 1u) << c.name;
        Frame remote(f.begin() + 18, f.begin() + 34);
        // The answer repeats the 16 received bytes unchanged, offending byte included, except for
        // the type, which turns from Local (1) to Remote (2).
        remote[0] = 0x02;
        EXPECT_EQ(Frame(sent[0].begin() + 34, sent[0].begin() + 50), remote) << c.name;
    }
}

// A broken Local TLV is no frame for discovery: in every state the port
// keeps what it held (remote information, state, satisfaction, lost-link
// countdown, nothing to answer) and goes on sending.
TEST_F(OamFrames, AMalformedLocalTlvLeavesThePortAsAMissingFrameWould) {
    ASSERT_EQ(add(1), 0);
    ASSERT_EQ(add(2), 0);
    const Frame base = sendLocal(2, 1).at(0);
    struct Broken {
        const char* name;
        uint32_t at;
        uint8_t value;
    };
    const std::vector<Broken> broken = {{"length 0", 19, 0x00}, {"length 1", 19, 0x01}, {"length 0xff", 19, 0xFF},
                                        {"type 0", 18, 0x00},   {"type 5", 18, 0x05}};
    struct Start {
        uint32_t mode;
        uint32_t state;
        bool heardBefore;  // a good frame came first: remote information stored
    };
    const std::vector<Start> starts = {{ACTIVE, ACTIVE_SEND_LOCAL, false}, {PASSIVE, PASSIVE_WAIT, false},
                                       {ACTIVE, SEND_LOCAL_REMOTE_OK, true}, {ACTIVE, SEND_ANY, true}};
    for (const Start& start : starts) {
        for (const Broken& b : broken) {
            const std::string name = std::string(b.name) + " in " + oam_discovery_state_name(start.state);
            // Keeps remote information stored by an earlier combination from passing for what this
            // one holds.
            std::memset(record(1)->remote_info, 0, sizeof record(1)->remote_info);
            record(1)->discovery.work_mode = start.mode;
            OAM_PORT_INFO_S* p = freshIn(1, ACTIVE_SEND_LOCAL);
            if (start.heardBefore) {
                ASSERT_EQ(receive(1, base), 0) << name;
            }
            // Set only after the good frame, since that frame moves the state itself.
            p->discovery.discovery_state = start.state;
            p->send_pending = 0;
            // An odd value on purpose: a frame taken as heard would reload the countdown from the
            // lost-link time, and 7 would be gone.
            p->lost_link_countdown = 7;
            const Frame heldRemote(p->remote_info, p->remote_info + 16);
            const uint16_t satisfied = p->local_satisfied;
            const uint16_t flags = p->local_flags;

            // The result is 0 as for a good frame, so the checks below compare the record with the
            // values held before.
            ASSERT_EQ(receive(1, with(base, b.at, b.value)), 0) << name;
            EXPECT_EQ(p->discovery.discovery_state.load(), start.state) << name;
            EXPECT_EQ(Frame(p->remote_info, p->remote_info + 16), heldRemote) << name;
            EXPECT_EQ(p->local_satisfied, satisfied) << name;
            EXPECT_EQ(p->local_flags, flags) << name;
            EXPECT_EQ(p->send_pending, 0u) << name;
            EXPECT_EQ(p->lost_link_countdown, 7u) << name;

            if (start.mode == PASSIVE) continue;  // a passive port answers frames only
            Wire::the().clear();
            p->send_budget = OAM_SEND_BUDGET;
            ASSERT_EQ(oam_send_info_oam_pdu(p), 0) << name;
            ASSERT_EQ(Wire::the().sentBy(1).size(), 1u) << name;
        }
    }
}

// A port in a sending state that holds no remote information sends its
// Local TLV alone rather than nothing.
TEST_F(OamFrames, WithoutRemoteInformationThePortSendsItsLocalTlvAlone) {
    ASSERT_EQ(add(1), 0);
    for (uint32_t state : {SEND_LOCAL_REMOTE, SEND_LOCAL_REMOTE_OK, SEND_ANY}) {
        const auto frames = [&] {
            OAM_PORT_INFO_S* p = record(1);
            // Refilled for each state so that an empty budget cannot be the reason for a missing
            // frame.
            p->send_budget = OAM_SEND_BUDGET;
            Wire::the().clear();
            p->discovery.discovery_state = state;
            EXPECT_EQ(oam_send_info_oam_pdu(p), 0);
            return Wire::the().sentBy(1);
        }();
        ASSERT_EQ(frames.size(), 1u) << oam_discovery_state_name(state);
        EXPECT_EQ(Frame(frames[0].begin() + 18, frames[0].begin() + 20), (Frame{0x01, 0x10}));
        EXPECT_EQ(Frame(frames[0].begin() + 34, frames[0].begin() + 50), Frame(16, 0)) << oam_discovery_state_name(state);
    }
    EXPECT_EQ(stats(1).send_pkt_cnt, 3u);
}

// The cascade bytes 58..60 (62..64 behind a tag) are taken only from a frame
// that holds them; a shorter one leaves them unknown, whatever an earlier
// frame left in the buffer.
TEST_F(OamFrames, CascadeBytesComeOnlyFromAFrameThatHoldsThem) {
    ASSERT_EQ(add(1), 0);
    ASSERT_EQ(add(2), 0);
    ASSERT_EQ(oam_api_set_err_link_detect_enable_by_port(1, 1), 0);
    Frame untagged = sendLocal(2, 1).at(0);
    // The CRC is not computed again after these changes, and the shorter lengths below cut it off,
    // so this test depends on error-packet detection being off for port 1.
    untagged[58] = 7;
    untagged[59] = 8;
    untagged[60] = 9;
    Frame tagged(untagged.size() + 4, 0);
    for (size_t i = 0; i < untagged.size(); ++i) tagged[i < 12 ? i : i + 4] = untagged[i];
    tagged[12] = 0x81;
    const struct {
        const char* name;
        const Frame& frame;
        size_t length;
        // 255 stands for an unknown cascade byte.
        uint32_t first;
    } rows[] = {{"untagged 60", untagged, 60, 255}, {"untagged 61", untagged, 61, 7},
                {"tagged 64", tagged, 64, 255},     {"tagged 65", tagged, 65, 7}};
    for (const auto& row : rows) {
        OAM_PORT_INFO_S* p = freshIn(1, ACTIVE_SEND_LOCAL);
        // An earlier whole frame in the buffer, then the shorter one over it.
        std::memcpy(p->receive_buffer, row.frame.data(), row.frame.size());
        // A length of 60 ends at byte 59, so byte 60 is absent and all three cascade bytes count
        // as unknown, even though 58 and 59 were received. At 61 all three are taken; behind a tag
        // the same limit lies between 64 and 65.
        ASSERT_EQ(oam_receive_pkt_process(p, static_cast<uint32_t>(row.length)), 0) << row.name;
        EXPECT_EQ(p->err_link.remote_cascade_info[0].load(), row.first) << row.name;
        EXPECT_EQ(p->err_link.remote_cascade_info[2].load(), row.first == 255 ? 255u : 9u) << row.name;
    }
}

}  // namespace
