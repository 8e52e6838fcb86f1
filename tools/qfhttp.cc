// qfhttp: reads HTTP messages on standard input and shows how the proxy
// understands them: the tokens, the parse tree and the framing decision of
// each header, then skips its body by that decision and goes on with the
// next message.
//
// Usage: qfhttp [-t] < messages      (-t: leave out the token list)
#include <cstdio>
#include <cstring>
#include <string>

#include "core/pool_string.h"
#include "core/stream.h"
#include "http/chunk_parser.h"
#include "http/framing_filters.h"
#include "http/header_filter.h"
#include "http/header_parser.h"
#include "http/parse_dump.h"

namespace {

// Counts what reaches it and keeps nothing.
class CountingSink : public WriteStream {
 public:
  WriteStatus Write(const char*, int len, bool, int* written) override { return Take(len, written); }
  WriteStatus WritePlain(const char*, int len, bool, int* written) override { return Take(len, written); }
  // Reports the bytes as written but leaves the total alone, unlike the other write methods, which
  // go through Take.
  WriteStatus WritePlainAt(const char*, int len, int, bool, int* written) override {
    *written = len;
    return kWriteAccepted;
  }
  int GetPosition() override { return bytes; }
  int Flush() override { return 0; }
  void Close() override {}
  bool IsOpen() override { return true; }
  bool IsClosePending() override { return false; }
  bool IsEmpty() override { return true; }
  int GetPendingBytes() override { return 0; }
  void BeginPacket() override {}
  void EndPacket() override {}
  WriteStatus WriteRaw(const char*, int len, bool, int* written) override { return Take(len, written); }
  void Rewind() override {}
  void MarkPacket() override {}
  void ReleasePacket() override {}
  // Bytes taken back are subtracted, so the total is what remains after retractions.
  void OnRetract(int n) override { bytes -= n; }
  int bytes = 0;

 private:
  WriteStatus Take(int len, int* written) {
    bytes += len;
    *written = len;
    return kWriteAccepted;
  }
};

// Follows the message's own version and keep-alive; 1xx, 204 and 304
// replies have no body.
class ShowFilter : public HttpHeaderWriteStream {
 public:
  using HttpHeaderWriteStream::HttpHeaderWriteStream;
  int CheckRequestLine(const char* d, HttpHeaderParser* p, Production* l) override {
    return Version(d, p, l);
  }
  // Nothing is written; the hook only settles state. A request whose framing is still undecided
  // has no body under HTTP, so it becomes none and main can go on to the next message. For a reply
  // it stays undecided, and main treats the rest of the input as its body.
  int WriteRequestLine(const char*, HttpHeaderParser*, Production*) override {
    if (inputFraming_ == kBodyUndecided) inputFraming_ = kBodyNone;
    outputKeepAlive_ = inputKeepAlive_;
    return 0;
  }
  // A 1xx code returns 1 at once, before the version or the framing is touched. For 204 and 304
  // the framing is forced to none whatever the headers announced.
  int CheckStatusLine(const char* d, HttpHeaderParser* p, Production* l) override {
    const char* code;
    int n;
    ChildText(d, p, l, ProductionStatusCode, &code, &n);
    if (code[0] == '1') return 1;
    if (TextEqualsNoCase(code, n, "204") || TextEqualsNoCase(code, n, "304")) inputFraming_ = kBodyNone;
    return Version(d, p, l);
  }
  int WriteStatusLine(const char*, HttpHeaderParser*, Production*) override {
    outputKeepAlive_ = inputKeepAlive_;
    return 0;
  }

 private:
  // Only the last character of the version text counts: HTTP/1.1 gives 1 and HTTP/1.0 gives 0, as
  // does any other ending. The text must not be empty.
  int Version(const char* d, HttpHeaderParser* p, Production* l) {
    const char* v;
    int n;
    ChildText(d, p, l, ProductionVersion, &v, &n);
    inputVersion_ = outputVersion_ = v[n - 1] == '1' ? 1 : 0;
    return 0;
  }
};

// The value is the index, so the names must stay in the order of the framing constants; a value
// outside 0 to 4 prints as a question mark.
const char* FramingName(int f) {
  static const char* const kNames[] = {"none", "until the data ends", "Content-Length", "chunked",
                                       "undecided"};
  return f >= 0 && f <= 4 ? kNames[f] : "?";
}

const char* ParseResultName(int r) {
  static const char* const kNames[] = {"complete", "incomplete", "out of memory", "syntax error",
                                       "too large"};
  return r >= 0 && r <= 4 ? kNames[r] : "?";
}

}  // namespace

int main(int argc, char** argv) {
  // -t is recognised only as the first argument.
  bool tokens = !(argc > 1 && strcmp(argv[1], "-t") == 0);
  InitStringAllocator();
  std::string in;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, stdin)) > 0) in.append(chunk, n);

  size_t pos = 0;
  // Each round starts at pos, passes over stray CR and LF before the start line, and moves pos
  // beyond the header and then the body. If only line ends remain, the loop stops without
  // reporting a message.
  for (int message = 1; pos < in.size(); ++message) {
    while (pos < in.size() && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
    if (pos >= in.size()) break;
    const char* data = in.data() + pos;
    int len = static_cast<int>(in.size() - pos);
    HttpHeaderParser parser;
    ParseResult r = parser.Parse(data, len);
    printf("== message %d at offset %zu: header %s\n", message, pos, ParseResultName(r));
    // Without a complete header there is no telling where the next message starts, so the run ends
    // here.
    if (r != ParseComplete) {
      printf("   (the proxy passes these %d bytes on unchanged)\n", len);
      break;
    }
    if (tokens) {
      printf("-- tokens\n%s", DumpTokens(parser.GetTokenizer(), data).c_str());
    }
    printf("-- tree\n%s", DumpTree(&parser, data).c_str());

    HttpHeaderConfig config{true, false, false, nullptr, nullptr, nullptr, 0, 0, 0};
    // A new filter for each message keeps the framing, version and keep-alive of one from carrying
    // over to the next.
    ShowFilter filter(new CountingSink, &config);
    int written = 0;
    // The filter gets all the remaining input, not just the header; written tells how much of it
    // the header took, and adding that to pos leads to the first body byte.
    WriteStatus s = filter.Write(data, len, true, &written);
    printf("-- framing\n   status %d, header bytes %d, error code %d%s%s\n", s, written,
           filter.GetErrorCode(), filter.GetErrorDetail() ? ": " : "",
           filter.GetErrorDetail() ? filter.GetErrorDetail() : "");
    printf("   body: %s", FramingName(filter.GetInputFraming()));
    if (filter.GetInputFraming() == kBodyContentLength) printf(" %d bytes", filter.GetContentLength());
    printf("; keep-alive %d; version HTTP/1.%d\n", filter.GetInputKeepAlive(), filter.GetInputVersion());
    pos += written;
    if (s != kWriteUnitComplete || filter.GetErrorCode() != 0) break;

    int framing = filter.GetInputFraming();
    if (framing == kBodyContentLength) {
      size_t body = static_cast<size_t>(filter.GetContentLength());
      // A body cut short is skipped as far as it goes: with Content-Length 500 and 120 bytes left,
      // pos moves 120 and the outer loop ends.
      if (body > in.size() - pos) body = in.size() - pos;
      printf("   body of %zu bytes skipped\n", body);
      pos += body;
    } else if (framing == kBodyChunked) {
      CountingSink* sink = new CountingSink;
      ChunkedDecodeWriteStream decoder(sink, nullptr);
      int taken = 0;
      WriteStatus ds = decoder.Write(in.data() + pos, static_cast<int>(in.size() - pos), false, &taken);
      // The decoder may take only part of the input per call. The loop goes on while it accepts,
      // makes progress and has input left; without the taken > 0 test a call that took nothing
      // would repeat for ever.
      while (ds == kWriteAccepted && taken > 0 && pos + taken < in.size()) {
        pos += taken;
        ds = decoder.Write(in.data() + pos, static_cast<int>(in.size() - pos), false, &taken);
      }
      // The last call's bytes have not been added yet. With 100 bytes taken as 60 and then 40, the
      // loop adds the 60 and this line the 40.
      pos += taken;
      printf("   chunked body: %d data bytes, status %d (%s)\n", sink->bytes, ds,
             ds == kWriteUnitComplete ? "complete" : ds == kWriteAccepted ? "incomplete" : "malformed");
      // Only a finished chunked body shows where the next message begins.
      if (ds != kWriteUnitComplete) break;
    } else if (framing != kBodyNone) {
      // Reached for a body that runs to the end and for an undecided one; everything left belongs
      // to it, so no further message can follow.
      printf("   the body lasts until the data ends (%zu bytes)\n", in.size() - pos);
      break;
    }
  }
  // The status is 0 even after a malformed message; the findings are in the printed text alone.
  return 0;
}
