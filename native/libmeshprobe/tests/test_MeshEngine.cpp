// The engine with in-memory hooks: the threads wait on a frozen clock and
// the test runs the send, receive and detection passes itself at the times
// it chooses.
#include "native/libmeshprobe/tests/EngineWorld.h"

#include <cstring>

namespace {

using namespace meshtest;

constexpr uint32_t kPort = 7;
// In milliseconds, the unit of the frozen clock.
constexpr uint64_t kHour = 3600000;

// Own slot 2 of 4; the port is registered with the defaults (send 50 ms,
// lost window 2 s, lost clean window 6 s, error windows 1 h and 6 h).
class MeshEngine : public ::testing::Test {
protected:
    // The slot numbers are set before registering because the port's threads start there. The
    // clock stands still, so start_ is also the time from which the detection thread counts its
    // first deadlines.
    void SetUp() override {
        wire().reset();
        set_slot_and_blades(2, 4);
        start_ = clock_.now();
        ASSERT_EQ(port_register(kPort, 0, kOwnMac.data(), memorySend, memoryReceive), 0);
        // The send, receive and detection threads wait; the detection thread
        // has set the port's deadlines from start_.
        ASSERT_TRUE(clock_.awaitWaiting(3));
    }
    // Runs before clock_ is destroyed: the engine's threads wait inside that object and have to
    // leave it first.
    void TearDown() override { stop_work(); }

    // One receive pass has to drain the whole wire. The hook returns 2 for a frame that is not a
    // probe and 0 once the wire is empty, so a refused frame must not end the pass early.
    void deliver(const std::vector<Frame>& frames) {
        for (const auto& frame : frames) wire().push(frame);
        EXPECT_EQ(process_receive_pkt(kPort), 0);
    }
    // Frames from the slot with the sequences first..last.
    static std::vector<Frame> fromSlot(uint32_t slot, uint16_t first, uint16_t last) {
        std::vector<Frame> frames;
        // The counter is wider than the sequence, so a last of 65535 still ends the loop. A first
        // above last gives no frames.
        for (uint32_t sequence = first; sequence <= last; ++sequence) {
            // Four bytes less than the lengths sent (75, 512, 1500), because frames are received
            // without the VLAN tag.
            constexpr size_t lengths[] = {71, 508, 1496};
            frames.push_back(peerProbe(slot, 2, static_cast<uint16_t>(sequence), lengths[sequence % 3]));
        }
        return frames;
    }
    // The detection pass of lost window n (n × 2 s after the start).
    void window(int n) { passAt(start_ + static_cast<uint64_t>(n) * 2000); }
    // The clock is moved before the pass, so code that reads the clock and code that uses the
    // argument see the same time.
    void passAt(uint64_t now) {
        clock_.set(now);
        detect_pass(now);
    }
    // Takes the list lock first and the port lock inside it, so the record cannot leave the list
    // between finding and reading it. An unregistered port yields 0, which looks the same as a
    // port without errors.
    static uint32_t errorCount(uint32_t slot) {
        port_list_lock();
        MESHDETECT_PORT_INFO_S* record = find_port_locked(kPort);
        uint32_t count = 0;
        if (record != nullptr) {
            lock_port(record);
            count = record->errCount[slot];
            unlock_port(record);
        }
        port_list_unlock();
        return count;
    }

    FrozenClock clock_;
    uint64_t start_ = 0;
};

// The bitwise version is held to the same values because the frame tests build their expected CRCs
// with it. If it were wrong, they would compare the library against a wrong reference.
TEST(MeshFrame, CrcOfKnownTexts) {
    const struct {
        const char* text;
        uint32_t crc;
    } rows[] = {{"", 0x00000000u}, {"123456789", 0xCBF43926u}, {"The quick brown fox jumps over the lazy dog", 0x414FA339u}};
    for (const auto& row : rows) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(row.text);
        EXPECT_EQ(mesh_crc32(bytes, std::strlen(row.text)), row.crc) << row.text;
        EXPECT_EQ(crc32Bitwise(bytes, std::strlen(row.text)), row.crc) << row.text;
    }
}

// The tagged probe a port of slot 2 sends to `to` in its pass'th pass.
Frame expectedProbe(uint32_t mode, uint32_t to, uint16_t pass, size_t length) {
    Frame frame(length, 0x55);
    // The high half of the last byte is own slot 2: a probe to slot 3 ends in 0x23.
    const uint8_t head[] = {0x01, 0x00, 0x58, 0x58, static_cast<uint8_t>(mode == 1 ? 1 : 0), static_cast<uint8_t>(0x20 + to)};
    std::copy(std::begin(head), std::end(head), frame.begin());
    std::copy(kOwnMac.begin(), kOwnMac.end(), frame.begin() + 6);
    // Tag and EtherType come first, then the destination, own slot 2 and the sequence with its low
    // byte first. The pass number serves as the sequence because each destination's sequence grows
    // by one per pass, starting at 1.
    const uint8_t tag[] = {0x81, 0x00, 0xEF, 0xFE, 0x88, 0xDB, static_cast<uint8_t>(to), 0x02,
                           static_cast<uint8_t>(pass & 0xFF), static_cast<uint8_t>(pass >> 8)};
    std::copy(std::begin(tag), std::end(tag), frame.begin() + 12);
    // The payload starts at 18 here, not at 14 as in peerProbe, since the tag moves it by four
    // bytes.
    putCrc(frame, 18);
    return frame;
}

// The fourth pass shows the lengths starting over at 75. Own slot 2 gets no probe, so four passes
// to three peers make 12 sent packets.
TEST_F(MeshEngine, EachPassSendsOneProbePerOtherSlotWithTheLengthsInTurn) {
    const size_t lengths[] = {75, 512, 1500, 75};
    for (uint16_t pass = 1; pass <= 4; ++pass) {
        ASSERT_EQ(send_meshdetect_pkt(kPort), 0);
        const auto sent = wire().takeSent();
        ASSERT_EQ(sent.size(), 3u) << "pass " << pass;
        const uint32_t slots[] = {1, 3, 4};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(sent[i], expectedProbe(0, slots[i], pass, lengths[pass - 1])) << "pass " << pass << " slot " << slots[i];
        }
    }
    EXPECT_EQ(statisticsOf(kPort).sendPktCnt, 12u);
}

// The mode is fixed at registration, so the port is registered again. The new record starts
// afresh, which is why the probe to slot 3 is expected with sequence 1 and the first length, 75.
TEST_F(MeshEngine, ModeOneSetsByteFourOfTheAddress) {
    ASSERT_EQ(port_unregister(kPort), 0);
    ASSERT_EQ(port_register(kPort, 1, kOwnMac.data(), memorySend, memoryReceive), 0);
    ASSERT_EQ(send_meshdetect_pkt(kPort), 0);
    const auto sent = wire().takeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], expectedProbe(1, 3, 1, 75));
}

// The wire stores a frame before it reports the failure, so two frames are found although one is
// counted. Slot 4 gets nothing in this pass. The next pass adds three, which makes 4.
TEST_F(MeshEngine, AFailingSendEndsThePass) {
    wire().failSendNumber = 2;
    EXPECT_EQ(send_meshdetect_pkt(kPort), MESHDETECT_ERR_FAILED);
    EXPECT_EQ(wire().takeSent().size(), 2u);
    EXPECT_EQ(statisticsOf(kPort).sendPktCnt, 1u);
    // The next pass takes the next length and reaches every slot.
    ASSERT_EQ(send_meshdetect_pkt(kPort), 0);
    const auto sent = wire().takeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].size(), 512u);
    EXPECT_EQ(statisticsOf(kPort).sendPktCnt, 4u);
}

// With no sequence ever seen, nothing can be expected of the peer, so it counts as lost but not as
// half lost. The own slot is not judged and keeps status 0.
TEST_F(MeshEngine, ASilentPeerIsLostAfterOneWindow) {
    window(1);
    const auto info = statisticsOf(kPort);
    for (uint32_t slot : {1u, 3u, 4u}) {
        EXPECT_EQ(info.linkStatus[slot], MESHDETECT_LINK_LOST) << slot;
        EXPECT_EQ(info.slotReceivePkt[slot], 0u) << slot;
        EXPECT_EQ(info.lostPktHalf[slot], 0u) << slot;
    }
    EXPECT_EQ(info.linkStatus[2], 0u);
}

// One millisecond before the 2 s deadline; the test above shows the same peer lost at the deadline
// itself.
TEST_F(MeshEngine, NothingIsEvaluatedBeforeTheWindowEnds) {
    passAt(start_ + 1999);
    EXPECT_EQ(statisticsOf(kPort).linkStatus[1], 0u);
}

// Per lost window of slot 1: frames received and sent, and what the record
// shows after the window.
struct WindowStep {
    // Of the sent sequences the last ones arrive, so the missing ones lie at the start of the
    // window.
    uint16_t received;
    uint16_t sent;
    uint64_t linkStatus;
    // The expected count: how far the peer's sequence moved since the window before, limited by
    // window / interval.
    uint64_t need;
};

// Plays the steps as consecutive windows of slot 1 and carries the sequence from one to the next,
// so the expected count of a window depends on those before it.
class MeshWindows : public MeshEngine {
public:
    void run(const std::vector<WindowStep>& steps) {
        uint16_t sequence = 0;
        for (size_t n = 0; n < steps.size(); ++n) {
            const auto& step = steps[n];
            // With sequence 80, 40 sent and 32 received, this delivers 89 to 120. The newest
            // sequence arrives, so the eight missing frames still count as expected: 120 - 80 =
            // 40.
            if (step.received > 0) deliver(fromSlot(1, static_cast<uint16_t>(sequence + step.sent - step.received + 1),
                                                    static_cast<uint16_t>(sequence + step.sent)));
            sequence = static_cast<uint16_t>(sequence + step.sent);
            window(static_cast<int>(n) + 1);
            const auto info = statisticsOf(kPort);
            EXPECT_EQ(info.slotReceivePkt[1], step.received) << "window " << n + 1;
            EXPECT_EQ(info.slotNeedReceivePkt[1], step.need) << "window " << n + 1;
            EXPECT_EQ(info.linkStatus[1], step.linkStatus) << "window " << n + 1;
            EXPECT_EQ(info.lostPktHalf[1], 0u) << "window " << n + 1;
        }
    }
};

TEST_F(MeshWindows, ALostLinkRecoversAtTheFirstFullWindowSixSecondsAfterTheEmptyOne) {
    // Window 2 ends empty at 4 s, which puts the clean deadline at 4 + 6 = 10 s, the end of window
    // 5. Windows 3 and 4 are full but too early, so the link stays lost.
    run({{40, 40, 0, 0},    // the first window only notes the sequence
         {0, 0, 1, 0},      // empty: lost, clean deadline at window 5
         {40, 40, 1, 40},
         {40, 40, 1, 40},
         {40, 40, 0, 40}});
}

TEST_F(MeshWindows, APoorWindowPushesTheRecoveryOn) {
    // 32 of 40 is exactly 80 % and leaves the deadline at window 5. 31 of 40 is 77.5 %, so at 10 s
    // the deadline moves to 16 s, the end of window 8, instead of the link recovering.
    run({{40, 40, 0, 0},
         {0, 0, 1, 0},
         {40, 40, 1, 40},
         {32, 40, 1, 40},   // 80 % exactly is enough, but not yet 6 s
         {31, 40, 1, 40},   // below 80 %: clean deadline now at window 8
         {40, 40, 1, 40},
         {40, 40, 1, 40},
         {40, 40, 0, 40}});
}

// The alarm needs fewer than half of the expected frames: 19 of 40 raises it, 20 of 40 does not.
// It is judged anew per window, so a good row after a bad one shows 0 again.
TEST_F(MeshEngine, HalfLossAndTheExpectedCount) {
    const struct {
        uint16_t received;
        uint16_t sent;
        uint64_t need;
        uint64_t half;
    } rows[] = {
        {19, 40, 40, 2}, {20, 40, 40, 0}, {4, 10, 10, 2}, {5, 10, 10, 0},
        {40, 100, 40, 0},  // no more than window / interval are expected
        {10, 100, 40, 2},
    };
    int n = 0;
    uint16_t sequence = 0;
    // The first window notes where the peer's sequence stands.
    deliver(fromSlot(1, 1, 1));
    // Without this reference the first row would be the first window and expect nothing.
    sequence = 1;
    window(++n);
    for (const auto& row : rows) {
        deliver(fromSlot(1, static_cast<uint16_t>(sequence + row.sent - row.received + 1),
                         static_cast<uint16_t>(sequence + row.sent)));
        sequence = static_cast<uint16_t>(sequence + row.sent);
        window(++n);
        const auto info = statisticsOf(kPort);
        EXPECT_EQ(info.slotReceivePkt[1], row.received) << row.received << " of " << row.sent;
        EXPECT_EQ(info.slotNeedReceivePkt[1], row.need) << row.received << " of " << row.sent;
        EXPECT_EQ(info.lostPktHalf[1], row.half) << row.received << " of " << row.sent;
    }
}

// In window 3 the newest sequence falls from 80 to 10. The difference would be negative, so the
// expected count stays at 40, and 10 received frames raise neither the lost state nor the
// half-loss alarm, though 10 is below half of 40.
TEST_F(MeshEngine, APeerWhoseSequenceStartsAgainIsNotCountedAsLoss) {
    deliver(fromSlot(1, 1, 40));
    window(1);
    deliver(fromSlot(1, 41, 80));
    window(2);
    deliver(fromSlot(1, 1, 10));
    window(3);
    const auto info = statisticsOf(kPort);
    EXPECT_EQ(info.slotReceivePkt[1], 10u);
    EXPECT_EQ(info.slotNeedReceivePkt[1], 40u) << "left from the window before";
    EXPECT_EQ(info.linkStatus[1], 0u);
    EXPECT_EQ(info.lostPktHalf[1], 0u);
    deliver(fromSlot(1, 11, 50));
    window(4);
    EXPECT_EQ(statisticsOf(kPort).slotNeedReceivePkt[1], 40u);
}

// A frame that fails a check moves no sequence: a CRC error within the
// window counts as expected (the next sound frame's sequence covers it) but
// not as received.
TEST_F(MeshEngine, ACrcErrorCountsAsExpectedButNotAsReceived) {
    deliver(fromSlot(1, 1, 40));
    window(1);
    auto frames = fromSlot(1, 41, 80);
    // Index 20 is sequence 61, and the byte is changed after its CRC was written. Sequence 80
    // still arrives intact, so 80 - 40 = 40 are expected while 39 are received.
    frames[20][30] ^= 0xFF;
    deliver(frames);
    EXPECT_EQ(errorCount(1), 1u);
    window(2);
    const auto info = statisticsOf(kPort);
    EXPECT_EQ(info.slotReceivePkt[1], 39u);
    EXPECT_EQ(info.slotNeedReceivePkt[1], 40u);
}

// Frames that fail a check, and probes for another slot, from a slot that
// sends nothing sound: the slot is lost and nothing is expected of it.
TEST_F(MeshEngine, OnlySoundFramesForThisSlotMoveASlotsSequence) {
    // Three kinds of frame, each with its own range of sequences: 1 to 40 with a broken CRC, 41 to
    // 80 meant for slot 3, and 81 to 120 whose address names slot 4 while the payload names slot
    // 2.
    std::vector<Frame> unsound;
    for (uint16_t sequence = 1; sequence <= 40; ++sequence) {
        Frame badCrc = peerProbe(1, 2, sequence);
        badCrc[30] ^= 0xFF;
        unsound.push_back(badCrc);
        unsound.push_back(peerProbe(1, 3, static_cast<uint16_t>(sequence + 40)));
        Frame otherNibble = peerProbe(1, 2, static_cast<uint16_t>(sequence + 80));
        otherNibble[5] = 0x14;
        unsound.push_back(otherNibble);
    }
    deliver(unsound);
    window(1);
    const auto info = statisticsOf(kPort);
    EXPECT_EQ(info.recvPktCnt, 0u);
    EXPECT_EQ(info.slotReceivePkt[1], 0u);
    EXPECT_EQ(info.slotNeedReceivePkt[1], 0u);
    // Only the lost bit is compared: the 40 CRC errors raise the error alarm in the same status
    // word.
    EXPECT_EQ(info.linkStatus[1] & MESHDETECT_LINK_LOST, static_cast<uint64_t>(MESHDETECT_LINK_LOST));
    EXPECT_EQ(info.lostPktHalf[1], 0u);
}

// What one received frame changes: the error count of a slot and the
// received total.
TEST_F(MeshEngine, WhatEachFrameCounts) {
    const auto badCrc = [] {
        auto frame = peerProbe(3, 2, 1);
        frame[40] ^= 1;
        return frame;
    };
    const auto shortened = [](size_t length) {
        auto frame = peerProbe(1, 2, 1, length);
        return frame;
    };
    // The EtherType lies outside the CRC, so the CRC of this frame still matches and the kind
    // alone makes the difference.
    auto otherKind = peerProbe(1, 2, 1);
    otherKind[12] = 0x08;
    otherKind[13] = 0x00;
    auto slotNibble = peerProbe(3, 2, 1);
    slotNibble[5] = 0x12;  // addressed as from slot 1, payload says slot 3
    auto forSlot3Address = peerProbe(1, 2, 1);
    forSlot3Address[5] = 0x13;  // the address is outside the CRC
    auto forSlot3Payload = peerProbe(1, 2, 1);
    // The CRC is written again after the change, so the frame is refused for its destination and
    // not counted as a CRC error.
    forSlot3Payload[14] = 3;
    putCrc(forSlot3Payload, 14);
    const struct {
        const char* name;
        Frame frame;
        // The slot whose error count is watched. Where address and payload disagree about the
        // sender, the error goes to the payload's slot 3, not to the address's slot 1.
        uint32_t errorSlot;
        uint32_t errors;
        uint64_t received;
    } rows[] = {
        {"sound 71", peerProbe(1, 2, 1, 71), 1, 0, 1},
        {"sound 508", peerProbe(1, 2, 1, 508), 1, 0, 1},
        {"sound 1496", peerProbe(1, 2, 1, 1496), 1, 0, 1},
        {"CRC error", badCrc(), 3, 1, 0},
        {"slots disagree", slotNibble, 3, 1, 0},
        {"for slot 3", peerProbe(1, 3, 1), 1, 0, 0},
        {"address for slot 3", forSlot3Address, 1, 0, 0},
        {"payload for slot 3", forSlot3Payload, 1, 0, 0},
        {"own source MAC", peerProbe(1, 2, 1, 71, kOwnMac), 1, 0, 0},
        {"slot above the blade count", peerProbe(5, 2, 1), 5, 0, 0},
        {"59 bytes", shortened(59), 1, 0, 0},
        {"62 bytes", shortened(62), 1, 0, 0},
        {"1515 bytes", shortened(1515), 1, 0, 0},
        {"another EtherType", otherKind, 1, 0, 0},
    };
    // The rows share one port and no detection pass runs between them, so the counts add up and
    // each row compares the difference it makes. Frames of a wrong length, kind or destination are
    // dropped without counting as errors.
    for (const auto& row : rows) {
        const uint32_t errorsBefore = errorCount(row.errorSlot);
        const uint64_t receivedBefore = statisticsOf(kPort).recvPktCnt;
        deliver({row.frame});
        EXPECT_EQ(errorCount(row.errorSlot) - errorsBefore, row.errors) << row.name;
        EXPECT_EQ(statisticsOf(kPort).recvPktCnt - receivedBefore, row.received) << row.name;
    }
}

// The receive buffer still holds the previous probe: a runt must be judged
// on its own bytes. Each runt is also copied into an allocation of its own
// size, so a read past it shows under the address sanitizer.
TEST(MeshFrame, RuntsWithoutAWholeEtherTypeAreRefused) {
    // Two addresses and the EtherType take 14 bytes, so 13 is refused even though the old probe's
    // second EtherType byte still follows in the buffer. From 14 on the kind is known and the
    // result is 1, even at 17, where the sequence is cut in half.
    const Frame previous = peerProbe(1, 2, 9);
    const struct {
        uint32_t length;
        int result;
    } rows[] = {{0, -1}, {11, -1}, {12, -1}, {13, -1}, {14, 1}, {17, 1}, {18, 1}};
    for (const auto& row : rows) {
        Frame buffer = previous;
        EXPECT_EQ(pkt_check(buffer.data(), row.length, kPort), row.result) << row.length;
        const Frame exact(previous.begin(), previous.begin() + row.length);
        // An empty vector may hand out a null pointer, so length 0 is tried with the full buffer
        // alone.
        if (row.length > 0) {
            EXPECT_EQ(pkt_check(exact.data(), row.length, kPort), row.result) << row.length;
        }
    }
}

// Besides the three lengths used by fromSlot, this takes lengths on both sides of 256 and 1024.
// The sequences differ, so no frame repeats another.
TEST_F(MeshEngine, SoundFramesOfEveryLengthCountInTheWindow) {
    deliver({peerProbe(1, 2, 1, 71), peerProbe(1, 2, 2, 508), peerProbe(1, 2, 3, 1496), peerProbe(1, 2, 4, 255),
             peerProbe(1, 2, 5, 256), peerProbe(1, 2, 6, 1023), peerProbe(1, 2, 7, 1024)});
    window(1);
    EXPECT_EQ(statisticsOf(kPort).slotReceivePkt[1], 7u);
}

// Two error packets within one error window raise the alarm at the next
// pass; it clears an error clean window (6 h) after the last error packet.
TEST_F(MeshEngine, TheErrorAlarmRisesAndClears) {
    const struct {
        const char* name;
        int64_t laterError;  // ms after the alarm, or -1
        uint64_t clearsAfter;
    } rows[] = {{"no later error", -1, 6 * kHour}, {"one error an hour later", static_cast<int64_t>(kHour), 7 * kHour}};
    for (const auto& row : rows) {
        // Each row starts with a new record, so no alarm or count is left over from the row
        // before.
        wire().reset();
        ASSERT_EQ(port_unregister(kPort), 0);
        ASSERT_EQ(port_register(kPort, 0, kOwnMac.data(), memorySend, memoryReceive), 0);
        auto bad = peerProbe(3, 2, 1);
        bad[20] ^= 1;
        const uint64_t base = clock_.now() + 10;
        passAt(base);  // a port registered later has its deadlines at 0
        deliver({bad, bad});
        const uint64_t raised = base + 50;
        passAt(raised);
        EXPECT_EQ(statisticsOf(kPort).linkStatus[3] & MESHDETECT_ERR_PKT_ALARM, MESHDETECT_ERR_PKT_ALARM) << row.name;
        // Raising the alarm also starts the error count again.
        EXPECT_EQ(errorCount(3), 0u) << row.name;
        if (row.laterError >= 0) {
            // A single error is enough to prolong an alarm already raised. It is noticed by the
            // pass an hour later, and the six hours run from that pass: 1 h + 6 h = 7 h.
            deliver({bad});
            passAt(raised + static_cast<uint64_t>(row.laterError));
        }
        // The last millisecond before the deadline still shows the alarm; the next pass, exactly
        // at the deadline, clears it.
        passAt(raised + row.clearsAfter - 1);
        EXPECT_EQ(statisticsOf(kPort).linkStatus[3] & MESHDETECT_ERR_PKT_ALARM, MESHDETECT_ERR_PKT_ALARM) << row.name;
        passAt(raised + row.clearsAfter);
        EXPECT_EQ(statisticsOf(kPort).linkStatus[3] & MESHDETECT_ERR_PKT_ALARM, 0u) << row.name;
        clock_.set(raised + row.clearsAfter + 1);
    }
}

// The first error is forgotten when its window ends after an hour, so the second one counts as 1
// and raises nothing. The third falls into the same window as the second and makes the two that
// are needed.
TEST_F(MeshEngine, ErrorsOfDifferentErrorWindowsRaiseNoAlarm) {
    auto bad = peerProbe(1, 2, 1);
    bad[20] ^= 1;
    deliver({bad});
    passAt(start_ + 50);
    EXPECT_EQ(errorCount(1), 1u);
    passAt(start_ + kHour);  // the error window ends: the count starts again
    EXPECT_EQ(errorCount(1), 0u);
    deliver({bad});
    passAt(start_ + kHour + 50);
    // Masked, since the silent slot 1 has also been marked lost by then.
    EXPECT_EQ(statisticsOf(kPort).linkStatus[1] & MESHDETECT_ERR_PKT_ALARM, 0u);
    deliver({bad});
    passAt(start_ + kHour + 100);
    EXPECT_EQ(statisticsOf(kPort).linkStatus[1] & MESHDETECT_ERR_PKT_ALARM, MESHDETECT_ERR_PKT_ALARM);
}

// The interval may be 50 to 1200 ms, both ends included. It is checked before the port is looked
// up: port 99 with 49 gives the invalid error, with 50 the one for an unregistered port.
TEST_F(MeshEngine, TimeConfiguration) {
    const struct {
        uint32_t port;
        uint32_t interval;
        int expected;
    } rows[] = {
        {kPort, 49, MESHDETECT_ERR_INVALID}, {kPort, 1201, MESHDETECT_ERR_INVALID},
        {99, 49, MESHDETECT_ERR_INVALID},    {99, 1201, MESHDETECT_ERR_INVALID},
        {99, 50, MESHDETECT_ERR_NOT_REGISTERED}, {kPort, 50, 0}, {kPort, 1200, 0},
    };
    for (const auto& row : rows) {
        const MeshDetectSlidePeriodStruct period{row.interval, 300, 600, 1000, 2000};
        EXPECT_EQ(set_time_config(row.port, &period), row.expected) << row.port << " " << row.interval;
    }
    EXPECT_EQ(set_time_config(kPort, nullptr), MESHDETECT_ERR_NULL_PTR);
    // The windows are the ones the detection uses: 300 ms / 100 ms.
    const MeshDetectSlidePeriodStruct period{100, 300, 600, 1000, 2000};
    ASSERT_EQ(set_time_config(kPort, &period), 0);
    deliver(fromSlot(1, 1, 1));
    // This pass meets the deadline set at registration and notes sequence 1. The window after it
    // already has the new length and ends 300 ms later, where 11 - 1 = 10 is cut to 300 / 100 = 3.
    window(1);
    deliver(fromSlot(1, 2, 11));
    passAt(start_ + 2000 + 300);
    EXPECT_EQ(statisticsOf(kPort).slotNeedReceivePkt[1], 3u);
}

// Modes 2 and 3 can succeed. Mode 3 uses the cycles as its number of attempts, so 0 fails even on
// a free lock and 1 is enough. Mode 5 reports a lock error on a free lock too.
TEST_F(MeshEngine, StatisticsLockModes) {
    const struct {
        uint32_t mode;
        uint32_t cycles;
        int expected;
    } rows[] = {
        {6, 5000, MESHDETECT_ERR_INVALID}, {5, 5000, MESHDETECT_ERR_LOCK}, {0, 5000, MESHDETECT_ERR_INVALID},
        {1, 5000, MESHDETECT_ERR_INVALID}, {4, 5000, MESHDETECT_ERR_INVALID}, {3, 0, MESHDETECT_ERR_LOCK},
        {2, 0, 0},                         {3, 1, 0},
    };
    MESHDETECT_STATISTIC_INFO_S info{};
    for (const auto& row : rows) {
        EXPECT_EQ(get_statistic_info_timeout(kPort, &info, row.mode, row.cycles), row.expected) << row.mode;
    }
    // None of them left the lock changed.
    EXPECT_EQ(get_statistic_info(kPort, &info), 0);
    EXPECT_EQ(get_statistic_info(kPort, nullptr), MESHDETECT_ERR_NULL_PTR);
    EXPECT_EQ(get_statistic_info(99, &info), MESHDETECT_ERR_NOT_REGISTERED);
    // The mode is checked before the port, so an unknown port does not show here.
    EXPECT_EQ(get_statistic_info_timeout(99, &info, 6, 1), MESHDETECT_ERR_INVALID);
}

TEST_F(MeshEngine, AHeldPortLockTimesTheReaderOut) {
    port_list_lock();
    MESHDETECT_PORT_INFO_S* record = find_port_locked(kPort);
    port_list_unlock();
    // Asserted before the thread exists: an assertion that left the test later would destroy a
    // thread not yet joined and end the program. The checks made while it runs are EXPECT for the
    // same reason.
    ASSERT_NE(record, nullptr);
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread holder([&] {
        lock_port(record);
        // The port lock is taken before held is set, so the reader cannot try it too early.
        // Waiting releases m but keeps the port lock.
        std::unique_lock lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        unlock_port(record);
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held; });
    }
    MESHDETECT_STATISTIC_INFO_S info{};
    EXPECT_EQ(get_statistic_info_timeout(kPort, &info, MESHDETECT_MUTEX_TRYLOCK, 2), MESHDETECT_ERR_LOCK);
    {
        // The flag changes under m, so the holder cannot miss the wake-up between testing it and
        // going to sleep.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // Joined before the last read, so the port lock has been given back by then.
    holder.join();
    EXPECT_EQ(get_statistic_info(kPort, &info), 0);
}

// A registered port is already enabled, so enabling it again changes nothing, and disabling keeps
// the counts readable. Only the step from disabled to enabled sets them to 0.
TEST_F(MeshEngine, EnablingKeepsAndReEnablingClearsTheStatistics) {
    EXPECT_EQ(enable_by_port(kPort), 0);
    ASSERT_EQ(send_meshdetect_pkt(kPort), 0);
    EXPECT_EQ(statisticsOf(kPort).sendPktCnt, 3u);
    EXPECT_EQ(enable_by_port(kPort), 0);
    EXPECT_EQ(statisticsOf(kPort).sendPktCnt, 3u);
    EXPECT_EQ(disable_by_port(kPort), 0);
    EXPECT_EQ(statisticsOf(kPort).sendPktCnt, 3u);
    EXPECT_EQ(enable_by_port(kPort), 0);
    EXPECT_EQ(statisticsOf(kPort).sendPktCnt, 0u);
    EXPECT_EQ(enable_by_port(99), MESHDETECT_ERR_NOT_REGISTERED);
    EXPECT_EQ(disable_by_port(99), MESHDETECT_ERR_NOT_REGISTERED);
    EXPECT_EQ(send_meshdetect_pkt(99), MESHDETECT_ERR_NOT_REGISTERED);
    EXPECT_EQ(process_receive_pkt(99), MESHDETECT_ERR_NOT_REGISTERED);
}

TEST_F(MeshEngine, RegistrationArguments) {
    const struct {
        const char* name;
        uint32_t port;
        const uint8_t* mac;
        MESHDETECT_SEND_HOOK send;
        MESHDETECT_RECV_HOOK receive;
        int expected;
    } rows[] = {
        {"no MAC", 8, nullptr, memorySend, memoryReceive, MESHDETECT_ERR_NULL_PTR},
        {"no send hook", 8, kOwnMac.data(), nullptr, memoryReceive, MESHDETECT_ERR_NULL_PTR},
        {"no receive hook", 8, kOwnMac.data(), memorySend, nullptr, MESHDETECT_ERR_NULL_PTR},
        {"no port", 0xFFFFFFFFu, kOwnMac.data(), memorySend, memoryReceive, MESHDETECT_ERR_INVALID},
        {"registered", kPort, kOwnMac.data(), memorySend, memoryReceive, MESHDETECT_ERR_REGISTERED},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(port_register(row.port, 0, row.mac, row.send, row.receive), row.expected) << row.name;
    }
    // None of the refused calls changed the number of ports.
    EXPECT_EQ(g_register_portnum, 1u);
    // The error depends on what is left: an unknown port is invalid while another is registered,
    // but once the list is empty even kPort gives the error for no port.
    EXPECT_EQ(port_unregister(99), MESHDETECT_ERR_INVALID);
    EXPECT_EQ(port_unregister(kPort), 0);
    EXPECT_EQ(port_unregister(kPort), MESHDETECT_ERR_NO_PORT);
}

// Each port has a send and a receive thread, and one detection thread serves them together: 3
// waiting with one port, 5 with two, 3 again after one leaves, and 0 once resource_free has ended
// the rest.
TEST_F(MeshEngine, UnregisteringEndsThePortsThreads) {
    ASSERT_EQ(port_register(8, 0, kOwnMac.data(), memorySend, memoryReceive), 0);
    ASSERT_TRUE(clock_.awaitWaiting(5));
    EXPECT_EQ(port_unregister(kPort), 0);
    EXPECT_TRUE(clock_.awaitWaiting(3));
    EXPECT_EQ(g_register_portnum, 1u);
    // The other port goes on.
    EXPECT_EQ(send_meshdetect_pkt(8), 0);
    EXPECT_EQ(send_meshdetect_pkt(kPort), MESHDETECT_ERR_NOT_REGISTERED);
    resource_free();
    EXPECT_TRUE(clock_.awaitWaiting(0));
    EXPECT_EQ(g_register_portnum, 0u);
    EXPECT_EQ(g_port_info, nullptr);
}

// Like MeshEngine but with no port registered, for tests of the first registration and of the
// empty library.
class MeshRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        wire().reset();
        set_slot_and_blades(2, 4);
    }
    void TearDown() override {
        // The request to fail is global to the library and would otherwise reach into the next
        // test.
        meshprobe_test_fail_thread_create(0);
        stop_work();
    }
    FrozenClock clock_;
};

// Cleaning up must also work when nothing was ever registered, and may be repeated.
TEST_F(MeshRegistration, UnregisteringFromAnEmptyLibrary) {
    EXPECT_EQ(port_unregister(kPort), MESHDETECT_ERR_NO_PORT);
    EXPECT_EQ(unregister_eth_port(kPort), MESHDETECT_ERR_NO_PORT);
    resource_free();
    stop_work();
}

// A thread that cannot be made leaves nothing registered: the send, the
// receive or the detection thread of the first registration.
TEST_F(MeshRegistration, AThreadThatCannotBeMadeLeavesNothingRegistered) {
    for (int failing = 1; failing <= 3; ++failing) {
        // Set again in each round, so the n-th creation is counted from here. At 3 the send and
        // receive threads already exist and have to be ended again.
        meshprobe_test_fail_thread_create(failing);
        EXPECT_EQ(port_register(kPort, 0, kOwnMac.data(), memorySend, memoryReceive), MESHDETECT_ERR_FAILED)
            << "creation " << failing;
        EXPECT_EQ(g_register_portnum, 0u);
        EXPECT_EQ(g_port_info, nullptr);
        EXPECT_TRUE(clock_.awaitWaiting(0)) << "the threads it made are ended";
        MESHDETECT_STATISTIC_INFO_S info{};
        EXPECT_EQ(get_statistic_info(kPort, &info), MESHDETECT_ERR_NOT_REGISTERED);
    }
    meshprobe_test_fail_thread_create(0);
    // The same port number can be registered right afterwards, so the failed attempts left no
    // trace that blocks it.
    EXPECT_EQ(port_register(kPort, 0, kOwnMac.data(), memorySend, memoryReceive), 0);
    EXPECT_TRUE(clock_.awaitWaiting(3));
}

TEST_F(MeshRegistration, SlotAndBladeCountOutsideTheTablesAreRefused) {
    // Slot 3 differs from the 2 set in SetUp, so the checks below show that a refused call leaves
    // the values in force at that moment.
    set_slot_and_blades(3, 4);
    const struct {
        uint32_t slot;
        uint32_t blades;
    } rows[] = {{0, 4}, {9, 4}, {1, 0}, {1, 9}, {9, 9}};
    for (const auto& row : rows) {
        EXPECT_EQ(register_eth_port(1, 0, row.slot, row.blades), MESHDETECT_ERR_INVALID) << row.slot << " " << row.blades;
        EXPECT_EQ(get_slot_id(), 3u);
        EXPECT_EQ(get_blade_num(), 4u);
    }
}

}  // namespace
