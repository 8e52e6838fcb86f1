/*
 * Strips chunked coding from a stream of HTTP messages by running a state machine over the bytes
 * from the stream below. Read drives it: each pass of its loop runs the step for state_, and a
 * Process step returns false when it needs more bytes. Headers, size lines and line ends gather in
 * buffer_, while body bytes go straight to the caller once that buffer is drained. NoteRequest
 * must be called in the order the requests go out, as RewriteHeader takes one note for each final
 * reply.
 */
#include "http/dechunk_read_stream.h"

#include "core/log.h"
#include "http/chunk_parser.h"
#include "http/framing_fields.h"

namespace {

const char kTag[] = "HDRS";

void AppendText(Buffer* out, const char* s) {
  int n = 0;
  while (s[n] != 0) ++n;
  out->Append(s, n);
}

}  // namespace

ChunkedDecodeReadStream::ChunkedDecodeReadStream(ReadStream* inner)
    : LayeredReadStream(inner),
      state_(kHeader),
      remaining_(0),
      buffer_(2048),
      headNotes_(0),
      noteCount_(0) {
  Reset();
}

ChunkedDecodeReadStream::~ChunkedDecodeReadStream() {}

void ChunkedDecodeReadStream::Reset() {
  // Read calls Reset after a stop too; without this test the next Read would take the rest of a
  // broken response for a new header.
  if (state_ == kStopped) return;
  state_ = kHeader;
  remaining_ = 0;
}

void ChunkedDecodeReadStream::NoteRequest(bool head) {
  if (noteCount_ >= kMaxNotes) return;
  if (head) headNotes_ |= uint64_t{1} << noteCount_;
  ++noteCount_;
}

// The oldest note sits in bit 0 and the rest move down by one. After HEAD, GET, HEAD the mask is
// binary 101 with a count of 3; the first call returns true and leaves 10 with a count of 2.
bool ChunkedDecodeReadStream::TakeNote() {
  if (noteCount_ == 0) return false;
  bool head = (headNotes_ & 1) != 0;
  headNotes_ >>= 1;
  --noteCount_;
  return head;
}

void ChunkedDecodeReadStream::Stop(int line, const char* why) {
  Log(GetLogger(), kLogInfo, kTag, line, "%s, stopping the response", why);
  state_ = kStopped;
  remaining_ = 0;
  buffer_.Clear();
}

// Returns how many bytes moved. They are consumed only after Append succeeds, so a failed append
// returns 0 and leaves them in buffer_.
int ChunkedDecodeReadStream::CopyBuffered(Buffer* out, int n) {
  char* p;
  int len;
  buffer_.GetReadPtr(&p, &len);
  int m = len < n ? len : n;
  if (m <= 0) return 0;
  if (!out->Append(p, m)) return 0;
  buffer_.Consume(m);
  return m;
}

bool ChunkedDecodeReadStream::Read(Buffer* out, int max, int* count) {
  bool status = true;
  bool result = true;
  bool readMade = false;
  int taken = 0;
  int outStart = out->GetLength();
  // With status already false, a step that runs short of bytes turns to pass-through, so an
  // unfinished header or size line is flushed instead of kept waiting.
  if (max == -1) {
    status = false;
    readMade = true;
  }
  if (state_ == kStopped) {
    // Whatever still arrives for this response is dropped.
    int got = 0;
    if (!readMade && max > 0) {
      GetInner()->Read(&buffer_, max, &got);
      buffer_.Clear();
    }
    *count = got;
    return false;
  }
  for (bool finish = false; !finish;) {
    // At most one read from below is made per call; readMade guards it here and in the body
    // states. After it the loop works on what is buffered until a step runs short.
    if (!readMade && (state_ == kHeader || state_ == kSizeLine || state_ == kChunkEnd ||
                      state_ == kTrailer)) {
      // Indexed by state_, so the order must follow the State values; the 0 belongs to kChunkData,
      // which never reads here.
      static const int kWant[] = {512, 16, 0, 2, 4};
      int got = 0;
      readMade = true;
      status = GetInner()->Read(&buffer_, kWant[state_], &got);
      if (got > 0) {
        taken += got;
        // This read is not limited by max, which can therefore go negative: max 10 with 16 bytes
        // read leaves -6.
        max -= got;
      }
    }
    switch (state_) {
      case kHeader:
      case kSizeLine:
      case kChunkEnd: {
        bool progress = state_ == kHeader   ? ProcessHeader(out)
                        : state_ == kSizeLine ? ProcessSizeLine()
                                              : ProcessChunkEnd();
        if (!progress) {
          if (status) {
            finish = true;
          } else {
            state_ = kPassThrough;
          }
        }
        break;
      }
      case kTrailer:
        if (ProcessTrailer()) {
          result = false;  // the message has ended
          finish = true;
        } else if (status) {
          finish = true;
        } else {
          state_ = kPassThrough;
        }
        break;
      case kChunkData:
      case kLengthBody:
        if (remaining_ > 0) remaining_ -= CopyBuffered(out, remaining_);
        if (remaining_ > 0) {
          if (readMade || max <= 0) {
            finish = true;
            break;
          }
          int want = remaining_ < max ? remaining_ : max;
          int got = 0;
          readMade = true;
          status = GetInner()->Read(out, want, &got);
          if (got > 0) {
            taken += got;
            max -= got;
            remaining_ -= got;
          }
        }
        // A finished length body does not end the call: the loop goes on at kHeader, so a buffered
        // next header can follow in the same out.
        if (remaining_ == 0) state_ = state_ == kChunkData ? kChunkEnd : kHeader;
        break;
      case kPassThrough: {
        char* p;
        int len;
        buffer_.GetReadPtr(&p, &len);
        if (len > 0) CopyBuffered(out, len);
        if (status && !readMade && max > 0) {
          int got = 0;
          readMade = true;
          status = GetInner()->Read(out, max, &got);
          if (got > 0) taken += got;
        }
        finish = true;
        break;
      }
      case kStopped:
        result = false;
        finish = true;
        break;
    }
  }
  if (!status) result = false;
  if (!result) Reset();
  // taken includes framing bytes. If the one read, made at a size line, brings
  // "5\r\nhello\r\n0\r\n\r\n" (15 bytes), out grows by 5, *count is 15 and the result is false.
  int handedOn = out->GetLength() - outStart;
  *count = taken > 0 ? taken : handedOn;
  return result;
}

// An incomplete header consumes nothing, so each try parses again from the start of buffer_. Line
// breaks before the first line are dropped with a complete header.
bool ChunkedDecodeReadStream::ProcessHeader(Buffer* out) {
  char* p;
  int len;
  buffer_.GetReadPtr(&p, &len);
  int skip = 0;
  while (skip < len && (p[skip] == '\r' || p[skip] == '\n')) ++skip;
  if (skip >= len) return false;
  HttpHeaderParser parser;
  ParseResult r = parser.Parse(p + skip, len - skip);
  if (r == ParseIncomplete) return false;
  if (r != ParseComplete) {
    state_ = kPassThrough;  // handed on as it came, skipped bytes included
    return true;
  }
  // Must come before Consume, since the header is still read out of buffer_.
  RewriteHeader(out, &parser, p + skip);
  buffer_.Consume(skip + parser.GetHeaderLength());
  return true;
}

// Works in two passes, the first collecting the framing facts and the second writing the lines,
// because a Content-Length may stand before the Transfer-Encoding that overrides it. Sets state_
// for what follows; the caller consumes the header.
void ChunkedDecodeReadStream::RewriteHeader(Buffer* out, HttpHeaderParser* parser,
                                            const char* data) {
  const char* text;
  int len;
  bool noBody = false;
  bool transferEncoding = false;
  bool chunked = false;
  bool lengthSeen = false;
  bool lengthBad = false;
  int length = 0;
  for (Production* n = parser->GetFirstProduction(); n != nullptr; n = parser->GetNextSibling(n)) {
    if (n->kind == ProductionStatusLine) {
      Production* code = parser->FindChild(n, ProductionStatusCode);
      parser->GetText(code, &text, &len, data);
      noBody = text[0] == '1' || (len == 3 && (TextEqualsNoCase(text, 3, "204") ||
                                               TextEqualsNoCase(text, 3, "304")));
    } else if (n->kind == ProductionHeaderLine) {
      Production* name = parser->FindChild(n, ProductionFieldName);
      Production* value = parser->FindChild(n, ProductionFieldValue);
      const char* v = nullptr;
      int vlen = 0;
      if (value != nullptr) parser->GetText(value, &v, &vlen, data);
      parser->GetText(name, &text, &len, data);
      if (TextEqualsNoCase(text, len, "Transfer-Encoding")) {
        transferEncoding = true;
        // Each field overwrites the result, so the last Transfer-Encoding decides.
        chunked = IsChunkedFinalCoding(v, vlen);
      } else if (TextEqualsNoCase(text, len, "Content-Length")) {
        int l;
        // Repeats may stand while they agree: 5 and 5 pass, 5 and 6 set lengthBad, which is not
        // cleared again.
        if (!ParseContentLength(v, vlen, &l) || (lengthSeen && l != length)) lengthBad = true;
        lengthSeen = true;
        length = l;
      }
    }
  }
  int headerLength = parser->GetHeaderLength();
  // A 1xx reply leaves the note for the final reply after it. TakeNote stands last in the
  // condition below because it uses a note up, and it runs before the noBody return so that a 204
  // or 304 takes its note too.
  bool interim = false;
  if (Production* first = parser->GetFirstProduction(); first->kind == ProductionStatusLine) {
    parser->GetText(parser->FindChild(first, ProductionStatusCode), &text, &len, data);
    interim = text[0] == '1';
  }
  // A final reply answers the oldest request noted; one to a HEAD has no body.
  if (!interim && parser->GetFirstProduction()->kind == ProductionStatusLine && TakeNote()) {
    noBody = true;
  }
  if (noBody) {
    out->Append(data, headerLength);
    state_ = kHeader;
    return;
  }
  // A final chunked coding outranks any Content-Length, as the rewrite drops those lines. Without
  // it the message needs a valid, agreed length and no Transfer-Encoding.
  if ((transferEncoding && !chunked) || (!chunked && (lengthBad || !lengthSeen))) {
    // No framing this reader can follow: the message goes on unchanged.
    out->Append(data, headerLength);
    state_ = kPassThrough;
    return;
  }
  for (Production* n = parser->GetFirstProduction(); n != nullptr; n = parser->GetNextSibling(n)) {
    if (n->kind == ProductionStatusLine || n->kind == ProductionRequestLine) {
      Production* parts[3] = {nullptr, nullptr, nullptr};
      int i = 0;
      for (Production* c = parser->GetFirstChild(n); c != nullptr && i < 3;
           c = parser->GetNextSibling(c)) {
        parts[i++] = c;
      }
      bool status = n->kind == ProductionStatusLine;
      Production* version = status ? parts[0] : parts[2];
      if (status) {
        if (chunked) {
          AppendText(out, "HTTP/1.0");
        } else {
          parser->GetText(version, &text, &len, data);
          out->Append(text, len);
        }
        out->Append(" ", 1);
        parser->GetText(parts[1], &text, &len, data);
        out->Append(text, len);
        out->Append(" ", 1);
        if (parts[2] != nullptr) {
          parser->GetText(parts[2], &text, &len, data);
          out->Append(text, len);
        } else {
          AppendText(out, "Memory initialization failed");
        }
      } else {
        for (int k = 0; k < 2; ++k) {
          parser->GetText(parts[k], &text, &len, data);
          out->Append(text, len);
          out->Append(" ", 1);
        }
        if (chunked) {
          AppendText(out, "HTTP/1.0");
        } else {
          parser->GetText(version, &text, &len, data);
          out->Append(text, len);
        }
      }
      out->Append("\r\n", 2);
    } else if (n->kind == ProductionHeaderLine) {
      Production* name = parser->FindChild(n, ProductionFieldName);
      Production* value = parser->FindChild(n, ProductionFieldValue);
      parser->GetText(name, &text, &len, data);
      bool te = TextEqualsNoCase(text, len, "Transfer-Encoding");
      bool cl = TextEqualsNoCase(text, len, "Content-Length");
      bool connection = TextEqualsNoCase(text, len, "Connection");
      // The body goes out decoded, so neither field would describe it any more; Read's false
      // result marks its end instead.
      if (chunked && (te || cl)) continue;
      if (chunked && connection && value != nullptr) {
        const char* v;
        int vlen;
        parser->GetText(value, &v, &vlen, data);
        if (TextEqualsNoCase(v, vlen, "Keep-Alive")) {
          AppendText(out, "Connection: close\r\n");
          continue;
        }
      }
      parser->GetText(n, &text, &len, data);
      out->Append(text, len);
    } else {
      parser->GetText(n, &text, &len, data);  // the empty line as it was
      out->Append(text, len);
    }
  }
  if (chunked) {
    state_ = kSizeLine;
  } else {
    state_ = kLengthBody;
    remaining_ = length;
  }
}

// Only a parsed line is consumed, so pass-through after a syntax error starts with the bad line,
// while an overflow goes to Stop, which clears the buffer.
bool ChunkedDecodeReadStream::ProcessSizeLine() {
  char* p;
  int len;
  buffer_.GetReadPtr(&p, &len);
  if (len <= 0) return false;
  ChunkSizeParser parser;
  ParseResult r = parser.Parse(p, len);
  if (r == ParseIncomplete) return false;
  if (r == ParseComplete) {
    remaining_ = parser.GetChunkSize();
    state_ = remaining_ == 0 ? kTrailer : kChunkData;
    buffer_.Consume(parser.GetLineLength());
  } else if (parser.HasOverflowed()) {
    Stop(470, "Chunk size above 0x7FFFFFFF");
  } else {
    state_ = kPassThrough;
  }
  return true;
}

bool ChunkedDecodeReadStream::ProcessChunkEnd() {
  char* p;
  int len;
  buffer_.GetReadPtr(&p, &len);
  // Two bytes are needed even for a bare LF; the second then belongs to the next size line and
  // stays. Of "\n5" only the LF is consumed.
  if (len < 2) return false;
  if (p[0] == '\r' && p[1] == '\n') {
    buffer_.Consume(2);
    state_ = kSizeLine;
  } else if (p[0] == '\n') {
    buffer_.Consume(1);
    state_ = kSizeLine;
    Log(GetLogger(), kLogInfo, kTag, 488, "Chunk terminator is incorrectly just a LF");
  } else {
    state_ = kPassThrough;
    Log(GetLogger(), kLogInfo, kTag, 493, "Chunk terminator is incorrect: %02X %02X",
        static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]));
  }
  return true;
}

// True makes Read end the message, for a complete trailer and a stop alike. Bytes after a complete
// trailer stay buffered for the next message.
bool ChunkedDecodeReadStream::ProcessTrailer() {
  char* p;
  int len;
  buffer_.GetReadPtr(&p, &len);
  if (len <= 0) return false;
  ChunkTrailerParser parser;
  ParseResult r = parser.Parse(p, len);
  if (r == ParseIncomplete) return false;
  if (r == ParseComplete) {
    buffer_.Consume(parser.GetLength());
    state_ = kHeader;
  } else {
    Stop(505, "Chunk trailer over its limit");
  }
  return true;
}
