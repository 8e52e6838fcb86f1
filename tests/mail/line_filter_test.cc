// Command and reply line filters: units, statuses, the reply-kind queue and
// the coded packets a compressing filter leaves on the tunnel writer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec_configs.h"
#include "codec/decompress_read_stream.h"
#include "core/buffer.h"
#include "core/pool_allocator.h"
#include "core/pool_string.h"
#include "core/scratch_string.h"
#include "core/stream.h"
#include "mail/line_filters.h"
#include "mail/mail_codecs.h"
#include "tests/peer/test_sink.h"

namespace {

// Bottom stream that keeps every write as one unit.
class UnitSink : public TestSink {
 public:
  // One entry per Write call, in order, so the tests can tell both what a filter passed on and how
  // it cut it into units.
  std::vector<std::string> units;
  std::vector<bool> lasts;
  // What Write returns. The unit is recorded and counted as written whatever this is set to, even
  // kWriteFailure.
  WriteStatus status = kWriteAccepted;

  WriteStatus Write(const char* data, int len, bool last, int* written) override {
    units.emplace_back(data, static_cast<size_t>(len));
    lasts.push_back(last);
    *written = len;
    return status;
  }
};

// The sink starts out owned by the fixture and changes hands through Take(). Tests that need
// several filters make their own sinks and leave this one alone.
class LineFilterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CreateGlobalPool();
    InitStringAllocator();
    InitScratchStack();
  }
  void SetUp() override { sink = new UnitSink; }
  // Runs after the test body, so a filter that took the sink is already gone and has deleted it; a
  // second delete here would be a double free.
  void TearDown() override {
    if (!sinkTaken) delete sink;
  }
  // The sink handed to a filter, which owns it from then on.
  UnitSink* Take() {
    // The returned pointer stays readable through `sink` only while the filter that received it is
    // alive.
    sinkTaken = true;
    return sink;
  }
  UnitSink* sink = nullptr;
  bool sinkTaken = false;
};

struct Written {
  WriteStatus status;
  int written;
};

// Offers s in a single Write call. The count starts at -1, so a filter that never sets it can't
// pass for one that took 0 bytes.
template <typename F>
Written Put(F* f, const std::string& s, bool last = false) {
  int w = -1;
  const WriteStatus st = f->Write(s.data(), static_cast<int>(s.size()), last, &w);
  return {st, w};
}

TEST_F(LineFilterTest, CommandKinds) {
  // Case doesn't matter, and blanks after LIST or UIDL don't count as an argument. A real argument
  // turns LIST, UIDL, AUTH and LANG into single-line commands. The verb must match as a whole:
  // CAPABILITIES is not CAPA.
  struct Case {
    const char* line;
    Pop3LineFilter::ResponseType kind;
  } cases[] = {
      {"RETR 1\r\n", Pop3LineFilter::kMessage},
      {"retr 1\r\n", Pop3LineFilter::kMessage},
      {"TOP 1 10\r\n", Pop3LineFilter::kMessage},
      {"USER a\r\n", Pop3LineFilter::kSingleLine},
      {"LIST\r\n", Pop3LineFilter::kMultiLine},
      {"LIST  \r\n", Pop3LineFilter::kMultiLine},
      {"uidl\t\r\n", Pop3LineFilter::kMultiLine},
      {"LIST 2\r\n", Pop3LineFilter::kSingleLine},
      {"UIDL 2\r\n", Pop3LineFilter::kSingleLine},
      {"CAPA\r\n", Pop3LineFilter::kMultiLine},
      {"AUTH\r\n", Pop3LineFilter::kMultiLine},
      {"AUTH PLAIN\r\n", Pop3LineFilter::kSingleLine},
      {"LANG\r\n", Pop3LineFilter::kMultiLine},
      {"LANG fr\r\n", Pop3LineFilter::kSingleLine},
      {"STLS\r\n", Pop3LineFilter::kStartTls},
      {"CAPABILITIES\r\n", Pop3LineFilter::kSingleLine},
  };
  for (const Case& c : cases) {
    // The second argument picks the direction, 0 for commands and 1 for replies; the third turns
    // compression on. A new filter per case keeps one command's kind from showing up in the next.
    Pop3LineFilter f(new UnitSink, 0, false);
    const Written r = Put(&f, c.line);
    EXPECT_EQ(r.status, kWriteUnitComplete) << c.line;
    EXPECT_EQ(f.GetReplyKind(), c.kind) << c.line;
  }
}

TEST_F(LineFilterTest, CommandPassesOneLinePerWrite) {
  Pop3LineFilter f(Take(), 0, false);
  const Written r = Put(&f, "NOOP\r\nQUIT\r\n");
  EXPECT_EQ(r.status, kWriteUnitComplete);
  // Only the 6 bytes of the first line are taken; QUIT has to be offered again by the caller.
  EXPECT_EQ(r.written, 6);
  ASSERT_EQ(sink->units.size(), 1u);
  EXPECT_EQ(sink->units[0], "NOOP\r\n");
  // Put passed last as false, so the flag seen here was set by the filter to close the unit.
  EXPECT_TRUE(sink->lasts[0]);
}

TEST_F(LineFilterTest, IncompleteLines) {
  // None of the data holds a line end. Up to 2048 bytes the filter waits for more, taking nothing;
  // at 2049 the line is too long. With last set no more can come, so 10 bytes are malformed at
  // once, while an empty final write is fine.
  struct Case {
    int len;
    bool last;
    WriteStatus status;
  } cases[] = {{10, false, kWriteAccepted}, {10, true, kWriteMalformed},
               {2048, false, kWriteAccepted}, {2049, false, kWriteMalformed},
               {0, true, kWriteAccepted}};
  for (const Case& c : cases) {
    Pop3LineFilter pop(new UnitSink, 1, false);
    SmtpLineFilter smtp(new UnitSink, 0, false);
    const std::string data(static_cast<size_t>(c.len), 'a');
    const Written a = Put(&pop, data, c.last);
    const Written b = Put(&smtp, data, c.last);
    EXPECT_EQ(a.status, c.status) << c.len;
    EXPECT_EQ(b.status, c.status) << c.len;
    EXPECT_EQ(a.written, 0);
    EXPECT_EQ(b.written, 0);
  }
}

TEST_F(LineFilterTest, FailureBelowIsPassedUp) {
  // A complete QUIT line would otherwise give kWriteUnitComplete, so the result below shows that
  // the lower stream's status wins.
  sink->status = kWriteFailure;
  Pop3LineFilter f(Take(), 0, false);
  EXPECT_EQ(Put(&f, "QUIT\r\n").status, kWriteFailure);
}

TEST_F(LineFilterTest, ReplyToRetrOpensMessageOnlyWhenPositive) {
  Pop3LineFilter f(Take(), 1, false);
  // The greeting answers no command, so it is written before any expected reply is queued.
  EXPECT_EQ(Put(&f, "+OK ready\r\n").status, kWriteAccepted);  // greeting
  f.PushExpectedReply(Pop3LineFilter::kMessage);
  const Written err = Put(&f, "-ERR no such message\r\n");
  EXPECT_EQ(err.status, kWriteAccepted);
  // An error reply uses up the queued RETR as well; left in the queue, it would be matched with
  // the reply to a later command.
  EXPECT_EQ(f.GetQueuedCount(), 0);
  f.PushExpectedReply(Pop3LineFilter::kMessage);
  const Written ok = Put(&f, "+OK 120 octets\r\nSubject: x\r\n");
  EXPECT_EQ(ok.status, kWriteUnitComplete);
  EXPECT_EQ(ok.written, 16);  // the status line only; the message follows
  EXPECT_EQ(f.GetAnsweredKind(), Pop3LineFilter::kMessage);
}

TEST_F(LineFilterTest, ListWaitsForTerminator) {
  Pop3LineFilter f(Take(), 1, false);
  Put(&f, "+OK\r\n");
  f.PushExpectedReply(Pop3LineFilter::kMultiLine);
  Written r = Put(&f, "+OK 2 messages\r\n1 120\r\n");
  EXPECT_EQ(r.status, kWriteAccepted);
  // Without the "." line nothing is consumed, so the next write must offer the reply again from
  // its status line.
  EXPECT_EQ(r.written, 0);
  const std::string list = "+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n";
  r = Put(&f, list + "+OK next\r\n");
  // The list is 16 + 7 + 7 + 3 = 33 bytes. The "+OK next" line behind it stays with the caller.
  EXPECT_EQ(r.written, static_cast<int>(list.size()));
  EXPECT_EQ(sink->units.back(), list);
  EXPECT_EQ(f.GetQueuedCount(), 0);
  // An error reply to a list command is one line.
  f.PushExpectedReply(Pop3LineFilter::kMultiLine);
  r = Put(&f, "-ERR no\r\n");
  EXPECT_EQ(r.written, 9);
  EXPECT_EQ(f.GetQueuedCount(), 0);
  // An empty list.
  f.PushExpectedReply(Pop3LineFilter::kMultiLine);
  // A "." line directly after the status line ends the list: 5 + 3 = 8 bytes.
  r = Put(&f, "+OK\r\n.\r\n");
  EXPECT_EQ(r.written, 8);
  EXPECT_EQ(f.GetQueuedCount(), 0);
}

TEST_F(LineFilterTest, LongListGoesOnInPieces) {
  Pop3LineFilter f(Take(), 1, false);
  Put(&f, "+OK\r\n");
  f.PushExpectedReply(Pop3LineFilter::kMultiLine);
  std::string list = "+OK\r\n";
  // Over 10000 bytes without a terminator, enough that the filter passes lines on early instead of
  // holding the whole list.
  for (int i = 0; list.size() < 10000; i++) list += std::to_string(i) + " 4242\r\n";
  const std::string pending = list + "99";  // a partial line after the last CR LF
  const Written first = Put(&f, pending);
  EXPECT_EQ(first.status, kWriteAccepted);
  EXPECT_TRUE(f.IsInList());
  // All but the last complete line and the partial one.
  const size_t lastLine = list.rfind("\r\n", list.size() - 3) + 2;
  // Searching from size() - 3 skips the CR LF that ends the list and finds the one before it;
  // adding 2 gives the start of the last complete line.
  EXPECT_EQ(first.written, static_cast<int>(lastLine));
  // The untaken bytes come first, then the rest of the cut line, so "99" becomes "99 1" before the
  // terminator.
  const std::string rest = pending.substr(static_cast<size_t>(first.written)) + " 1\r\n.\r\n";
  const Written second = Put(&f, rest);
  EXPECT_EQ(second.written, static_cast<int>(rest.size()));
  EXPECT_FALSE(f.IsInList());
  EXPECT_EQ(f.GetQueuedCount(), 0);
  // units[0] is the greeting; the two pieces of the list must join without a gap or a repeat.
  EXPECT_EQ(sink->units[1] + sink->units[2], list + "99 1\r\n.\r\n");
}

TEST_F(LineFilterTest, UnsolicitedRepliesStandForTheNextCommand) {
  Pop3LineFilter f(Take(), 1, false);
  Put(&f, "+OK greeting\r\n");
  EXPECT_EQ(f.GetUnsolicitedCount(), 0);
  Put(&f, "-ERR early\r\n");
  // With no command queued, the reply is counted so that it can be set against the next command.
  EXPECT_EQ(f.GetUnsolicitedCount(), 1);
  f.PushExpectedReply(Pop3LineFilter::kSingleLine);
  // The push is cancelled by the early reply: the count drops from 1 to 0 and nothing enters the
  // queue.
  EXPECT_EQ(f.GetUnsolicitedCount(), 0);
  EXPECT_EQ(f.GetQueuedCount(), 0);
}

TEST_F(LineFilterTest, UnsolicitedMultiLineReplyCountsOnce) {
  Pop3LineFilter f(Take(), 1, false);
  Put(&f, "+OK greeting\r\n");
  const std::string capa = "+OK capa\r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n";
  int at = 0;
  // With no queued kind, the reply may be taken in several writes. The check on written stops the
  // loop from spinning if the filter takes nothing.
  while (at < static_cast<int>(capa.size())) {
    const Written r = Put(&f, capa.substr(static_cast<size_t>(at)));
    ASSERT_GT(r.written, 0);
    at += r.written;
  }
  EXPECT_EQ(f.GetUnsolicitedCount(), 1);
}

// CAPA as a multi-line kind keeps the later replies matched to their commands.
TEST_F(LineFilterTest, CapaDoesNotDesynchroniseLaterReplies) {
  Pop3LineFilter cmd(new UnitSink, 0, false);
  Pop3LineFilter f(Take(), 1, false);
  Put(&f, "+OK greeting\r\n");
  // The command filter names each kind and the reply filter queues it, in the order the commands
  // were sent: kMultiLine, then kMessage.
  for (const char* c : {"CAPA\r\n", "RETR 1\r\n"}) {
    Put(&cmd, c);
    f.PushExpectedReply(cmd.GetReplyKind());
  }
  const Written capa = Put(&f, "+OK\r\nTOP\r\nUIDL\r\n.\r\n+OK 5 octets\r\n");
  EXPECT_EQ(capa.status, kWriteAccepted);
  // 5 + 5 + 6 + 3 = 19 bytes, up to and including the "." line. The RETR reply is left for a write
  // of its own, because it must end a unit.
  EXPECT_EQ(capa.written, 19);
  const Written retr = Put(&f, "+OK 5 octets\r\n");
  EXPECT_EQ(retr.status, kWriteUnitComplete);
}

TEST_F(LineFilterTest, SmtpReplies) {
  // Only a final "354 " line ends a unit; "354-" marks a reply that goes on. A partial last line
  // is not taken: "250-a" and "250 b" with their line ends make 14 bytes, and "part" stays behind.
  struct Case {
    const char* data;
    WriteStatus status;
    int written;
  } cases[] = {
      {"354 Start mail input\r\n", kWriteUnitComplete, 22},
      {"354-more\r\n", kWriteAccepted, 10},
      {"250 OK\r\n354 go ahead\r\n", kWriteUnitComplete, 22},
      {"250 OK\r\n", kWriteAccepted, 8},
      {"250-a\r\n250 b\r\npart", kWriteAccepted, 14},
      {"250 OK\r\n354-x\r\n", kWriteAccepted, 15},
  };
  for (const Case& c : cases) {
    UnitSink* s = new UnitSink;
    SmtpLineFilter f(s, 1, false);
    const Written r = Put(&f, c.data);
    EXPECT_EQ(r.status, c.status) << c.data;
    EXPECT_EQ(r.written, c.written) << c.data;
    // All complete lines of one write go down together, also when there are several replies.
    ASSERT_EQ(s->units.size(), 1u);
  }
}

TEST_F(LineFilterTest, SmtpCommandsGoAsOneRunOfLines) {
  SmtpLineFilter f(Take(), 0, false);
  const Written r = Put(&f, "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDA");
  EXPECT_EQ(r.status, kWriteAccepted);
  // 17 + 15 = 32 bytes in one unit, unlike the POP3 command filter, which stops after each line.
  // The unfinished "DA" stays with the caller.
  EXPECT_EQ(r.written, 32);
  ASSERT_EQ(sink->units.size(), 1u);
  EXPECT_EQ(sink->units[0], "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n");
  // A 354 in command mode means nothing.
  EXPECT_EQ(Put(&f, "354 x\r\n").status, kWriteAccepted);
}

TEST_F(LineFilterTest, StartTlsEndsUnitsOnBothSides) {
  SmtpLineFilter cmd(new UnitSink, 0, false);
  // Other SMTP commands return kWriteAccepted; ending the unit here lets the caller stop before
  // the bytes that follow STARTTLS.
  EXPECT_EQ(Put(&cmd, "STARTTLS\r\n").status, kWriteUnitComplete);
  EXPECT_TRUE(cmd.IsStartTls());
  SmtpLineFilter reply(Take(), 1, false);
  reply.ExpectStartTls(true);
  EXPECT_EQ(Put(&reply, "454 not now\r\n").status, kWriteAccepted);
  EXPECT_FALSE(reply.IsStartTls());
  reply.ExpectStartTls(true);
  // A 220 that was expected uses up the expectation, which is why the next 220 counts as an
  // ordinary reply.
  EXPECT_EQ(Put(&reply, "220 go ahead\r\n").status, kWriteUnitComplete);
  EXPECT_TRUE(reply.IsStartTls());
  // Without the expectation a 220 is an ordinary reply.
  EXPECT_EQ(Put(&reply, "220 hello\r\n").status, kWriteAccepted);

  Pop3LineFilter pop(new UnitSink, 1, false);
  Put(&pop, "+OK\r\n");
  pop.PushExpectedReply(Pop3LineFilter::kStartTls);
  EXPECT_EQ(Put(&pop, "+OK begin TLS\r\n").status, kWriteUnitComplete);
  EXPECT_EQ(pop.GetAnsweredKind(), Pop3LineFilter::kStartTls);
}

TEST_F(LineFilterTest, RawWritesAreRefused) {
  Pop3LineFilter pop(new UnitSink, 0, false);
  SmtpLineFilter smtp(new UnitSink, 0, false);
  // A nonzero start value shows that a refused call still sets the count, to 0.
  int w = 7;
  EXPECT_EQ(pop.WriteRaw("a\r\n", 3, true, &w), kWriteFailure);
  EXPECT_EQ(smtp.WriteRaw("a\r\n", 3, true, &w), kWriteFailure);
  EXPECT_EQ(w, 0);
}

// A compressing filter codes each unit as one block of id 1 that the far
// end's decoder restores, and leaves the shared encoder out of the chain.
TEST_F(LineFilterTest, CompressedUnitsDecode) {
  // The encoder must start from a fresh model, since the decoder below is newly made and both ends
  // have to begin in the same state.
  ASSERT_TRUE(ResetMailEncoders());
  Pop3LineFilter f(Take(), 0, true);
  const char* lines[] = {"USER alice\r\n", "PASS secret\r\n", "RETR 1\r\n", "RETR 2\r\n"};
  for (const char* l : lines) {
    EXPECT_EQ(Put(&f, l).written, static_cast<int>(strlen(l)));
    EXPECT_EQ(f.GetInner(), sink);
  }
  // One decoder serves all four units, in the order written, because the model carries over from
  // one unit to the next.
  DecompressReadStream decoder(nullptr, &kMailHeaderCodecConfig);
  ASSERT_EQ(sink->units.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_NE(sink->units[i], lines[i]);
    // Hands out the bytes of one coded unit and then reports 0 bytes.
    class Source : public ReadStream {
     public:
      explicit Source(const std::string& s) : s_(s) {}
      bool Read(Buffer* dest, int max, int* count) override {
        const int n = std::min<int>(max, static_cast<int>(s_.size()));
        dest->Append(s_.data(), n);
        s_.erase(0, static_cast<size_t>(n));
        if (count) *count = n;
        return true;
      }
      std::string s_;
    };
    Source src(sink->units[i]);
    Buffer out(64);
    decoder.InsertLayer(&src);
    int count = 0;
    decoder.Read(&out, static_cast<int>(sink->units[i].size()), &count);
    // The decoder outlives src, which is a local of this loop pass, so it must let go of it before
    // the pass ends.
    decoder.DetachInner();
    char* p = nullptr;
    int n = 0;
    out.GetReadPtr(&p, &n);
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), lines[i]);
  }
}

}  // namespace
