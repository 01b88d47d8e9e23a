/*
 * Checks the chunked socket encoding by round trip and exact byte count, and the filter that
 * strips invalid UTF-8.
 */
#include "lib/common/channel/SocketMessage.h"

#include <gtest/gtest.h>

namespace kelo::channel {
namespace {

TEST(SocketMessage, MarkerOnlyWhenTheLastChunkWouldBeFull) {
    struct Case {
        size_t length;
        size_t sent;
    };
    // Zero and exact multiples of 1024 grow by seven bytes, so 1024 becomes 1031, while 5000 (4 *
    // 1024 + 904) keeps its length.
    for (const Case c : {Case{0, 7}, Case{1, 1}, Case{1023, 1023}, Case{1024, 1031}, Case{2048, 2055}, Case{5000, 5000}}) {
        const std::string text(c.length, 'a');
        const std::string bytes = encodeMessage(text);
        EXPECT_EQ(bytes.size(), c.sent) << c.length;
        EXPECT_EQ(decodeMessage(bytes), text) << c.length;
    }
}

TEST(SocketMessage, MultiByteTextSplitAcrossChunksDecodesWhole) {
    // 512 two-byte characters fill exactly one chunk.
    std::string text;
    for (int i = 0; i < 512; ++i) text += "\xc3\xa9";
    const std::string bytes = encodeMessage(text);
    EXPECT_EQ(bytes.size(), 1031u);
    EXPECT_EQ(decodeMessage(bytes), text);
}

TEST(SocketMessage, UndecodableBytesAreDropped) {
    // The literals are split because a hex escape would swallow a following b, c or d as another
    // digit. The encoded surrogate ed a0 80 goes too.
    EXPECT_EQ(dropUndecodableUtf8("a\xff" "b\xc3" "c\xe2\x82\xac\xed\xa0\x80" "d\xf0\x9f\x98\x80"),
              "abc\xe2\x82\xac" "d\xf0\x9f\x98\x80");
    EXPECT_EQ(dropUndecodableUtf8("\xc0\xaf"), "");  // overlong '/'
}

}  // namespace
}  // namespace kelo::channel
