// BufferingWriteStream in both modes, over a sink that can take less than it
// is offered.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/buffering_write_stream.h"
#include "tests/http/stream_fixtures.h"

namespace {

struct Step {
  const char* data;
  bool last;
  bool raw;         // WriteRaw instead of Write
  bool endPacket;   // EndPacket after the write
};

struct Case {
  const char* name;
  bool passThrough;
  int takeAtMost;  // the sink's limit per write, -1 none
  std::vector<Step> steps;
  std::string expected;  // what reached the sink
  int expectedLastFlags;
  int held;  // bytes still held at the end
  int holdLimit = 0;
};

TEST(BufferingWriteStream, HandsOnAsItsModeSays) {
  const Case cases[] = {
      {"pass-through hands on at once", true, -1, {{"abc", false, false, false}, {"de", true, false, false}},
       "abcde", 1, 0},
      {"pass-through keeps what the sink refused", true, 2,
       {{"abcde", false, false, false}, {"f", false, false, false}}, "abcd", 0, 2},
      {"pass-through passes a bare end on", true, -1, {{"ab", false, false, false}, {"", true, false, false}},
       "ab", 1, 0},
      {"held until the final write", false, -1,
       {{"ab", false, false, false}, {"cd", false, false, false}, {"e", true, false, false}}, "abcde", 1, 0},
      {"held: a raw final only marks the end", false, -1, {{"ab", false, true, false}, {"c", true, true, false}},
       "", 0, 3},
      {"held: end of packet after a raw final", false, -1, {{"ab", false, true, false}, {"c", true, true, true}},
       "abc", 1, 0},
      {"held: end of packet before the final", false, -1, {{"ab", false, true, true}}, "ab", 0, 0},
      {"held: an empty message is never handed on", false, -1, {{"", true, false, false}}, "", 0, 0},
      // Past the hold limit the message goes on as it comes, whole and in order.
      {"held up to the limit", false, -1, {{"ab", false, false, false}, {"cd", false, false, false}}, "", 0, 4,
       4},
      {"past the limit handed on", false, -1,
       {{"ab", false, false, false}, {"cd", false, false, false}, {"e", false, false, false}, {"f", true, false, false}},
       "abcdef", 1, 0, 3},
      {"past the limit a raw final ends it", false, -1, {{"abc", false, true, false}, {"d", true, true, false}},
       "abcd", 1, 0, 2},
      {"past the limit the sink's refusal is kept", false, 2, {{"abcde", false, false, false}}, "ab", 0, 3, 4},
  };
  for (const Case& c : cases) {
    QueueSink* sink = new QueueSink();
    sink->takeAtMost = c.takeAtMost;
    BufferingWriteStream stream(sink, c.passThrough);
    stream.SetHoldLimit(c.holdLimit);
    for (const Step& s : c.steps) {
      int written = -1;
      const int len = static_cast<int>(strlen(s.data));
      const WriteStatus status = s.raw ? stream.WriteRaw(s.data, len, s.last, &written)
                                       : stream.Write(s.data, len, s.last, &written);
      EXPECT_EQ(written, len) << c.name;
      EXPECT_EQ(status, s.last ? kWriteUnitComplete : kWriteAccepted) << c.name;
      if (s.endPacket) stream.EndPacket();
    }
    EXPECT_EQ(sink->queue, c.expected) << c.name;
    EXPECT_EQ(sink->lastFlags, c.expectedLastFlags) << c.name;
    EXPECT_EQ(stream.GetHeldBytes(), c.held) << c.name;
  }
}

// A failure below is passed up: the stream below can take nothing more, so
// nothing is held for it, and every later write fails too.
TEST(BufferingWriteStream, FailureBelowIsPassedUpAndNothingIsHeld) {
  for (const bool passThrough : {true, false}) {
    SCOPED_TRACE(passThrough ? "pass-through" : "held");
    QueueSink* sink = new QueueSink();
    BufferingWriteStream stream(sink, passThrough);
    int written = -1;
    EXPECT_EQ(stream.Write("ab", 2, false, &written), kWriteAccepted);
    sink->answer = kWriteFailure;
    const WriteStatus first = stream.Write("cd", 2, !passThrough, &written);
    EXPECT_EQ(first, kWriteFailure);
    EXPECT_EQ(written, 2);
    EXPECT_TRUE(stream.HasFailed());
    EXPECT_EQ(stream.GetHeldBytes(), 0);
    sink->answer = kWriteAccepted;
    EXPECT_EQ(stream.Write("ef", 2, false, &written), kWriteFailure);
    EXPECT_EQ(stream.Write("", 0, true, &written), kWriteFailure);
    EXPECT_EQ(stream.GetHeldBytes(), 0);
    EXPECT_EQ(sink->queue, passThrough ? "ab" : "");
  }
}

}  // namespace
