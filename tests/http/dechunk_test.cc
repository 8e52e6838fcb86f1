// De-chunking read stream over a scripted source: each case is read with
// the whole input in one piece and one byte per read from below, driven the
// way the session pump drives it (read while the result is true and bytes
// were counted), and both transcripts must match the expected one. "|F|"
// marks a false result (the end of a message or of the stream).
#include "http/dechunk_read_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/http/stream_fixtures.h"

namespace {

// Drives the decoding read stream over scripted input and writes down everything it hands on. A
// chunked reply comes out as HTTP/1.0 with its body bare and a false result at its end, while
// length-framed replies and bodiless ones flow through with no such mark. Input whose framing
// cannot be used is either passed on unchanged or, for fatal faults, stops the stream. Further
// tests cover draining in one pump, replies to HEAD, and a read with a maximum of -1.
std::string Transcript(const std::vector<std::string>& pieces, bool endStatus, int* finalState) {
  ChunkedDecodeReadStream r(new ScriptSource(pieces, endStatus));
  Buffer out(64);
  std::string t;
  bool lastFalse = false;
  // One pump for each piece plus four spare ones, so that whatever the last piece leaves to do
  // still shows in the transcript.
  for (size_t pump = 0; pump < pieces.size() + 4; ++pump) {
    for (;;) {
      int count = 0;
      bool ok = r.Read(&out, 32768, &count);
      t += BufferText(&out);
      // Emptied after each read; otherwise the same text would be added to the transcript again.
      out.Clear();
      if (!ok) {
        // A stream that has ended goes on returning false in later pumps. A run of false results
        // is written as one mark, and a true result in between allows a new one.
        if (!lastFalse) t += "|F|";
        lastFalse = true;
        break;
      }
      lastFalse = false;
      // True with nothing counted means no more for now, so the next pump has to continue.
      if (count == 0) break;
    }
  }
  *finalState = r.GetState();
  return t;
}

std::vector<std::string> Bytes(const std::string& s) {
  std::vector<std::string> v;
  for (char c : s) v.push_back(std::string(1, c));
  return v;
}

struct Case {
  const char* name;
  std::string in;
  bool endStatus;  // what the source says after its bytes: true = still open
  std::string out;
  // State after the last pump. In this table 0 goes with a finished message or an ended stream, 6
  // with input that is passed on unchanged from there, and 7 with a fatal fault.
  int state;
};

const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
    "5\r\nhello\r\n0\r\n\r\n";
// The version drops to 1.0, the Transfer-Encoding line disappears and keep-alive turns into close,
// since the end of the body is no longer marked in the bytes.
const std::string kChunkedOut = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nhello|F|";
// A 304 has no body whatever its length field says. Placed behind another message, it shows that
// the stream found the boundary; if the 99 were believed, the stream would still be waiting for
// body bytes and not end in state 0.
const std::string kNext = "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n";

TEST(ChunkedDecodeRead, WholeAndByteAtATimeAgree) {
  // A complete reply put behind a fatal fault. If the stream resumed parsing there, its text would
  // show up in the transcript.
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";
  Case cases[] = {
      {"chunked then no-body reply", kChunked + kNext, true, kChunkedOut + kNext, 0},
      {"length, no reason", "HTTP/1.1 200\r\nContent-Length: 3\r\n\r\nabc", true,
       "HTTP/1.1 200 Memory initialization failed\r\nContent-Length: 3\r\n\r\nabc", 0},
      {"length then next", "HTTP/1.0 200 OK\r\nContent-Length: 010\r\n\r\n0123456789" + kNext, true,
       "HTTP/1.0 200 OK\r\nContent-Length: 010\r\n\r\n0123456789" + kNext, 0},
      {"gzip coding passes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n5\r\nhello", true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n5\r\nhello", 6},
      {"no framing passes", "HTTP/1.1 200 OK\r\n\r\nabc" + kNext, false,
       "HTTP/1.1 200 OK\r\n\r\nabc" + kNext + "|F|", 0},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nab", true,
       "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nab", 6},
      {"word length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nab", true,
       "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nab", 6},
      {"length with tail", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nab", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nab", 6},
      {"line ends before header dropped", "\r\n\r\n" + kNext, true, kNext, 0},
      {"line ends before bad header kept", "\r\nJUNK\r\n\r\nxyz", true, "\r\nJUNK\r\n\r\nxyz", 6},
      {"trailer consumed",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX-A: 1\r\n\r\n" + kNext,
       true, "HTTP/1.0 200 OK\r\n\r\nz|F|" + kNext, 0},
      {"lone LF after chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\n0\r\n\r\n", true,
       "HTTP/1.0 200 OK\r\n\r\nz|F|", 0},
      {"bad chunk end passes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nzXY0\r\n\r\n", true,
       "HTTP/1.0 200 OK\r\n\r\nzXY0\r\n\r\n", 6},
      {"chunked is the final coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 9\r\n\r\n"
       "2\r\nab\r\n0\r\n\r\n",
       true, "HTTP/1.0 200 OK\r\n\r\nab|F|", 0},
      {"chunked not final",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n\r\nab", true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n\r\nab", 6},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 02\r\n\r\nab" + kNext,
       true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 02\r\n\r\nab" + kNext, 0},
      {"differing lengths pass", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 6},
      // Fatal framing faults: nothing after them is ever read as a message.
      {"size above 31 bits stops",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nxx\r\n" + smuggled, true,
       "HTTP/1.0 200 OK\r\n\r\n|F|", 7},
      {"oversized trailer stops",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + std::string(8200, 'a') +
           "\r\n\r\n" + smuggled,
       true, "HTTP/1.0 200 OK\r\n\r\n|F|", 7},
      {"stream ends inside body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe", false,
       "HTTP/1.0 200 OK\r\n\r\nhe|F|", 0},
  };
  for (const Case& c : cases) {
    // Starts at -1, which no row expects, so a state that was not filled in cannot pass.
    int wholeState = -1, byteState = -1;
    std::string whole = Transcript({c.in}, c.endStatus, &wholeState);
    EXPECT_EQ(whole, c.out) << c.name;
    EXPECT_EQ(wholeState, c.state) << c.name;
    // Leaves just the case with the 8200-byte trailer out of the byte-at-a-time run, which needs a
    // piece and a pump for each byte.
    if (c.in.size() < 2000) {
      std::string bytes = Transcript(Bytes(c.in), c.endStatus, &byteState);
      EXPECT_EQ(bytes, c.out) << c.name << " (byte at a time)";
      EXPECT_EQ(byteState, c.state) << c.name << " (byte at a time)";
    }
  }
}

TEST(ChunkedDecodeRead, BufferedChunksDrainInOnePump) {
  // Header and two chunks arrive in one read; the source then has nothing
  // more for now. One pump must hand on both chunks and the end.
  std::string in = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  ChunkedDecodeReadStream r(new ScriptSource({in}, true));
  Buffer out(64);
  bool ok = true;
  // Starts at 1 to get into the loop. The buffer is not cleared between reads, so it gathers the
  // output of the whole pump.
  int count = 1;
  while (ok && count > 0) ok = r.Read(&out, 32768, &count);
  EXPECT_FALSE(ok);
  EXPECT_EQ(BufferText(&out), "HTTP/1.0 200 OK\r\n\r\nabcde");
}

TEST(ChunkedDecodeRead, ReplyToHeadHasNoBody) {
  // GET, HEAD, GET pipelined: the HEAD reply's length announces no bytes
  // on this stream, so the third reply must not be swallowed as its body.
  std::string in = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab"
                   "HTTP/1.1 100 Continue\r\n\r\n"
                   "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n"
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n";
  for (int bytewise = 0; bytewise < 2; ++bytewise) {
    std::vector<std::string> pieces = bytewise ? Bytes(in) : std::vector<std::string>{in};
    ChunkedDecodeReadStream r(new ScriptSource(pieces, true));
    // One note for each request, in the order sent and before any reply is read; true marks the
    // HEAD. The 100 Continue reply must not use up a note: if it took the HEAD's, the 40 announced
    // by the next reply would be counted as body and swallow the third one.
    r.NoteRequest(false);
    r.NoteRequest(true);
    r.NoteRequest(false);
    Buffer out(64);
    // Results are ignored on purpose: the false at the end of the chunked reply is not the end of
    // this loop, and the eight spare reads let the stream finish what it has buffered.
    for (size_t i = 0; i < pieces.size() + 8; ++i) {
      int count = 0;
      r.Read(&out, 32768, &count);
    }
    EXPECT_EQ(BufferText(&out),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab"
              "HTTP/1.1 100 Continue\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n"
              "HTTP/1.0 200 OK\r\n\r\nz")
        << bytewise;
    EXPECT_EQ(r.GetState(), ChunkedDecodeReadStream::kHeader) << bytewise;
  }
}

TEST(ChunkedDecodeRead, MaxMinusOneEndsTheStream) {
  ChunkedDecodeReadStream r(new ScriptSource({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"}, true));
  Buffer out(64);
  int count = 0;
  // The source supplies two of the five announced body bytes, so the stream is left in the middle
  // of a body.
  EXPECT_TRUE(r.Read(&out, 32768, &count));
  EXPECT_EQ(r.GetState(), ChunkedDecodeReadStream::kLengthBody);
  // A maximum of -1 gives false with nothing counted and puts the stream back to waiting for a
  // header, although three body bytes are still due.
  EXPECT_FALSE(r.Read(&out, -1, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(r.GetState(), ChunkedDecodeReadStream::kHeader);
}

}  // namespace
