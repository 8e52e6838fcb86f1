// Body framing filters over a queue sink: the chunked encoder's wire bytes,
// the decoder fed whole and one byte at a time (same output, status and
// untaken rest), the encoder-decoder round trip at every split point, and
// the Content-Length and close-delimited ends.
#include "http/framing_filters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/http/stream_fixtures.h"

namespace {

// Pushes body bytes through write filters that add or remove framing and inspects what arrives in
// a queue at the bottom. Each filter reports how many bytes it took and a status, and the caller
// keeps the untaken bytes and offers them again. The decoder is fed whole, bytewise and split at
// each position of an encoded body, so its result may not depend on how the input was cut. The
// length and close-delimited filters are checked for where they end a body, and for when they
// close the stream below.
struct Fed {
  std::string out;              // bytes the decoder passed below
  std::vector<int> statuses;    // every status other than "1 with nothing taken"
  std::string rest;             // bytes never taken
  int lastFlags = 0;
};

// Offers the input like a session pump: bytes arrive `step` at a time (0:
// all at once), each arrival is written until nothing more is taken or the
// status is not 1; the final flag comes with the last arrival when `last`.
Fed Feed(const std::string& input, size_t step, bool last = false) {
  // The test keeps a plain pointer to a sink it has handed to the filter and does not delete it.
  // The sink is read further down while dec is still in scope.
  QueueSink* sink = new QueueSink;
  ChunkedDecodeWriteStream dec(sink, nullptr);
  Fed f;
  std::string pending;
  size_t pos = 0;
  bool stopped = false;
  // The second half of the condition lets empty input through for one offer; the break at the
  // bottom then ends the loop, as pos would stay 0 when step is 0.
  while (!stopped && (pos < input.size() || (pos == 0 && input.empty()))) {
    size_t n = step == 0 ? input.size() : step;
    pending += input.substr(pos, n);
    pos += n;
    // With a step that does not divide the input evenly, pos runs past the end, hence >= rather
    // than ==.
    bool fin = last && pos >= input.size();
    for (;;) {
      int written = 0;
      WriteStatus s = dec.Write(pending.data(), static_cast<int>(pending.size()), fin, &written);
      // Bytes not taken stay at the front and are offered again together with the next arrival.
      pending.erase(0, written);
      if (s != kWriteAccepted || written > 0) f.statuses.push_back(s);
      if (s != kWriteAccepted) {
        stopped = true;
        break;
      }
      if (written == 0 || pending.empty()) break;
    }
    if (input.empty()) break;
  }
  f.out = sink->queue;
  // Joins the untaken bytes with those that had not arrived yet. For "5\r\nhello\r\n0\r\n\r\nGET"
  // fed bytewise, decoding stops after 15 bytes, pending is empty and the rest is "GET". The
  // position is capped because substr throws when it lies beyond the end.
  f.rest = pending + input.substr(pos < input.size() ? pos : input.size());
  f.lastFlags = sink->lastFlags;
  return f;
}

TEST(ChunkedDecode, WholeAndByteAtATimeAgree) {
  struct {
    const char* name;
    std::string in;
    std::string out;
    int status;  // final status
    std::string rest;
  } cases[] = {
      {"simple", "5\r\nhello\r\n0\r\n\r\n", "hello", 0, ""},
      {"next message left", "5\r\nhello\r\n0\r\n\r\nGET", "hello", 0, "GET"},
      {"two chunks", "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n", "abcde", 0, ""},
      {"lone LF ends", "5\nhello\n0\n\n", "hello", 0, ""},
      {"trailer", "1\r\nz\r\n0\r\nX-A: 1\r\n\r\nNEXT", "z", 0, "NEXT"},
      {"leading zeros", "0000000000005\r\nhello\r\n0\r\n\r\n", "hello", 0, ""},
      {"max size line ok", "7fffffff\r\nab", "ab", 1, ""},
      {"bad terminator", "5\r\nhelloXY0\r\n\r\n", "hello", 2, "XY0\r\n\r\n"},
      {"bad size", "zz\r\n", "", 2, "zz\r\n"},
      {"size wraps", "80000000\r\nhello", "", 2, "80000000\r\nhello"},
      {"size far too big", "100000005\r\nhello", "", 2, "100000005\r\nhello"},
      {"size line too long", std::string(300, '0'), "", 3, std::string(300, '0')},
  };
  for (const auto& c : cases) {
    Fed whole = Feed(c.in, 0);
    Fed bytes = Feed(c.in, 1);
    EXPECT_EQ(whole.out, c.out) << c.name;
    // Has to stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(whole.statuses.empty()) << c.name;
    EXPECT_EQ(whole.statuses.back(), c.status) << c.name;
    EXPECT_EQ(whole.rest, c.rest) << c.name;
    EXPECT_EQ(bytes.out, whole.out) << c.name;
    EXPECT_EQ(bytes.statuses.back(), whole.statuses.back()) << c.name;
    EXPECT_EQ(bytes.rest, whole.rest) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(whole.lastFlags, 1) << c.name;
      EXPECT_EQ(bytes.lastFlags, 1) << c.name;
    }
  }
}

TEST(ChunkedDecode, SplitWritesAndCutBody) {
  QueueSink* sink = new QueueSink;
  ChunkedDecodeWriteStream dec(sink, nullptr);
  int w = 0;
  EXPECT_EQ(dec.Write("5\r\nhel", 6, false, &w), kWriteAccepted);
  // All six bytes are taken although the chunk is incomplete: the filter remembers that two of its
  // five bytes are still due.
  EXPECT_EQ(w, 6);
  std::string rest = "lo\r\n0\r\n\r\nGET";
  EXPECT_EQ(dec.Write(rest.data(), static_cast<int>(rest.size()), false, &w), kWriteUnitComplete);
  // "lo\r\n", "0\r\n" and "\r\n" make 4 + 3 + 2 = 9 bytes; "GET" belongs to the next message and
  // is left with the caller.
  EXPECT_EQ(w, 9);
  EXPECT_EQ(sink->queue, "hello");
  EXPECT_EQ(sink->lastFlags, 1);
  EXPECT_EQ(dec.GetState(), 0);

  // Input that ends inside the body is a failure; the end still reaches
  // the stream below.
  QueueSink* sink2 = new QueueSink;
  bool close = true;
  ChunkedDecodeWriteStream cut(sink2, &close);
  // Five bytes are announced, two arrive, and the final flag is set.
  EXPECT_EQ(cut.Write("5\r\nhe", 5, true, &w), kWriteFailure);
  EXPECT_EQ(sink2->queue, "he");
  EXPECT_EQ(sink2->lastFlags, 1);
  EXPECT_EQ(sink2->closes, 1);
  // The failure sticks: a later raw write is refused as well.
  EXPECT_EQ(cut.WriteRaw("x", 1, false, &w), kWriteFailure);

  // A failure below passes up, also on the write that completes the body.
  for (const char* body : {"5\r\nhello\r\n", "5\r\nhello\r\n0\r\n\r\n"}) {
    QueueSink* failing = new QueueSink;
    failing->answer = kWriteFailure;
    ChunkedDecodeWriteStream f(failing, nullptr);
    EXPECT_EQ(f.Write(body, static_cast<int>(strlen(body)), false, &w), kWriteFailure) << body;
  }
}

std::string Encode(const std::vector<std::string>& writes, bool endWithEmptyLast) {
  QueueSink* sink = new QueueSink;
  ChunkedEncodeWriteStream enc(sink, nullptr);
  for (size_t i = 0; i < writes.size(); ++i) {
    int w = 0;
    // The end can travel with the last data or in an empty write of its own. Either way the final
    // flag is what brings out the closing "0\r\n\r\n".
    bool last = !endWithEmptyLast && i + 1 == writes.size();
    EXPECT_EQ(enc.Write(writes[i].data(), static_cast<int>(writes[i].size()), last, &w),
              kWriteAccepted);
    EXPECT_EQ(w, static_cast<int>(writes[i].size()));
  }
  if (endWithEmptyLast) {
    int w = 0;
    enc.Write("", 0, true, &w);
  }
  return sink->queue;
}

TEST(ChunkedEncode, WireBytes) {
  // Sizes are written as eight hex digits, padded with zeros; 300 bytes further down become
  // 0000012c, as 1*256 + 2*16 + 12 = 300.
  EXPECT_EQ(Encode({"abc", "de"}, true), "00000003\r\nabc\r\n00000002\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(Encode({"xyz"}, false), "00000003\r\nxyz\r\n0\r\n\r\n");
  EXPECT_EQ(Encode({}, true), "0\r\n\r\n");
  // An empty write that is not the last must produce nothing, because a chunk of size zero would
  // end the body early.
  EXPECT_EQ(Encode({"", "a", ""}, true), "00000001\r\na\r\n0\r\n\r\n");
  EXPECT_EQ(Encode({std::string(300, 'q')}, false),
            "0000012c\r\n" + std::string(300, 'q') + "\r\n0\r\n\r\n");

  QueueSink* sink = new QueueSink;
  bool close = true;
  ChunkedEncodeWriteStream enc(sink, &close);
  int w = 0;
  enc.Write("ab", 2, false, &w);
  // The close setting takes effect when the final write comes, not on ordinary data.
  EXPECT_EQ(sink->closes, 0);
  enc.Write("", 0, true, &w);
  EXPECT_EQ(sink->closes, 1);
  enc.Close();  // the stream below is closed already
  EXPECT_EQ(sink->closes, 1);
}

TEST(ChunkedEncode, RoundTripAtEverySplit) {
  // One piece looks like framing itself, "\r\n\r\n0\r\n". It survives only if the decoder goes by
  // the announced sizes and does not search the data for an end.
  std::vector<std::string> writes = {"GET /", "", std::string(40, 'x'), "\r\n\r\n0\r\n", "y"};
  std::string body;
  for (auto& s : writes) body += s;
  std::string wire = Encode(writes, true);
  // Both ends are included, so the first part is empty once and the whole body once.
  for (size_t k = 0; k <= wire.size(); ++k) {
    QueueSink* sink = new QueueSink;
    ChunkedDecodeWriteStream dec(sink, nullptr);
    std::string pending = wire.substr(0, k);
    std::vector<int> statuses;
    auto pump = [&] {
      for (;;) {
        int w = 0;
        WriteStatus s = dec.Write(pending.data(), static_cast<int>(pending.size()), false, &w);
        pending.erase(0, w);
        statuses.push_back(s);
        if (s != kWriteAccepted || w == 0 || pending.empty()) return;
      }
    };
    pump();
    pending += wire.substr(k);
    // With the whole body in the first part the decoder is done already, and another write would
    // start a new body.
    if (statuses.back() == kWriteAccepted) pump();
    ASSERT_EQ(sink->queue, body) << "split " << k;
    EXPECT_TRUE(pending.empty()) << "split " << k;
    ASSERT_EQ(statuses.back(), kWriteUnitComplete) << "split " << k;
    // The end of the body may be reported once, as the very last status.
    for (size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], kWriteAccepted) << k;
  }
}

TEST(ContentLength, TakesExactlyTheLength) {
  // Shared by the blocks below. Each filter starts again at five, so the count still due is kept
  // in the filter and not in this setting.
  ContentLengthSetting five{5, 0};
  {
    QueueSink* sink = new QueueSink;
    ContentLengthWriteStream f(sink, &five);
    int w = 0;
    EXPECT_EQ(f.Write("abcdefgh", 8, false, &w), kWriteUnitComplete);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(sink->queue, "abcde");
    EXPECT_EQ(sink->lastFlags, 1);
  }
  {
    QueueSink* sink = new QueueSink;
    ContentLengthWriteStream f(sink, &five);
    int w = 0;
    EXPECT_EQ(f.Write("abc", 3, false, &w), kWriteAccepted);
    EXPECT_EQ(w, 3);
    // Raw writes count against the same length: three bytes went through Write, so two of these
    // five are taken.
    EXPECT_EQ(f.WriteRaw("dexyz", 5, false, &w), kWriteUnitComplete);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(sink->queue, "abcde");
  }
  {
    // The input ends first: what there is goes on with the last flag.
    QueueSink* sink = new QueueSink;
    ContentLengthWriteStream f(sink, &five);
    int w = 0;
    // Unlike the chunked decoder, which fails on input cut short, this filter reports a complete
    // unit although three bytes are missing.
    EXPECT_EQ(f.Write("ab", 2, true, &w), kWriteUnitComplete);
    EXPECT_EQ(sink->lastFlags, 1);
  }
  {
    ContentLengthSetting zero{0, 1};
    QueueSink* sink = new QueueSink;
    ContentLengthWriteStream f(sink, &zero);
    int w = 0;
    // A length of zero is complete with an empty final write, and the setting's second field makes
    // the filter close the stream below.
    EXPECT_EQ(f.Write("", 0, true, &w), kWriteUnitComplete);
    EXPECT_EQ(sink->closes, 1);
  }
  {
    // A failure below passes up; a partial take below is no end.
    QueueSink* sink = new QueueSink;
    ContentLengthWriteStream f(sink, &five);
    int w = 0;
    // The filter may count just what the sink took: two of five leaves three. The failed write
    // after it takes nothing, so three are still due.
    sink->takeAtMost = 2;
    EXPECT_EQ(f.Write("abcde", 5, false, &w), kWriteAccepted);
    EXPECT_EQ(w, 2);
    sink->answer = kWriteFailure;
    EXPECT_EQ(f.Write("cde", 3, false, &w), kWriteFailure);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(f.GetRemaining(), 3);
  }
}

TEST(CloseDelimited, EndsWithTheData) {
  bool close = true;
  QueueSink* sink = new QueueSink;
  CloseDelimitedWriteStream f(sink, &close);
  int w = 0;
  // There is no length to reach, so data without the final flag leaves the unit open.
  EXPECT_EQ(f.Write("abc", 3, false, &w), kWriteAccepted);
  EXPECT_EQ(f.Write("d", 1, true, &w), kWriteUnitComplete);
  EXPECT_EQ(sink->closes, 1);
  // The final write has closed the sink already; a further Close must not reach it a second time.
  f.Close();
  EXPECT_EQ(sink->closes, 1);

  QueueSink* sink2 = new QueueSink;
  CloseDelimitedWriteStream raw(sink2, &close);
  EXPECT_EQ(raw.WriteRaw("x", 1, true, &w), kWriteUnitComplete);
  EXPECT_EQ(sink2->closes, 0);  // waits for the end of the unit
  raw.EndPacket();
  EXPECT_EQ(sink2->closes, 1);
  EXPECT_EQ(sink2->queue, "x");
}

}  // namespace
