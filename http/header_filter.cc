/*
 * Rebuilds one HTTP message header on its way to the stream below, in two passes over the parsed
 * tree. Write skips blank lines, parses, and hands a complete header to EmitHeader. The first pass
 * runs the subclass's first-line check and InspectHeaderLine, which record framing, keep-alive and
 * length in the members; the second pass writes the lines from those members, so a refusal comes
 * before a byte of that header goes below. After an interim response Write loops to the next
 * header in the same buffer, while input that cannot be parsed is passed on as it came.
 */
#include "http/header_filter.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/pool_string.h"
#include "http/framing_fields.h"
#include "http/log_text.h"

namespace {

const char kTag[] = "HHWS";

bool NameIs(const char* name, int len, const char* literal) { return TextEqualsNoCase(name, len, literal); }

bool EntryEnabled(const HttpHeaderEntry& e) { return e.enabled == nullptr || *e.enabled; }

}  // namespace

// config itself is read here and not kept, but the tables it points to have to outlive the filter.
// The 2 in versions and keep-alives means undecided, so later code can tell it from 0, which is
// HTTP/1.0 or close.
HttpHeaderWriteStream::HttpHeaderWriteStream(WriteStream* next, const HttpHeaderConfig* config)
    : LayeredWriteStream(next),
      endHeader_(config->endHeader),
      rechunk_(config->rechunk),
      useXContentLength_(config->useXContentLength),
      addTable_(config->addTable),
      removeTable_(config->removeTable),
      captureTable_(config->captureTable),
      addCount_(config->addCount),
      removeCount_(config->removeCount),
      captureCount_(config->captureCount),
      pairedFilter_(nullptr),
      errorCode_(kErrorNone),
      errorDetail_(nullptr),
      inputVersion_(2),
      outputVersion_(2),
      inputFraming_(kBodyUndecided),
      outputFraming_(kBodyUndecided),
      inputKeepAlive_(2),
      outputKeepAlive_(2),
      contentLength_(0),
      lengthTextOffset_(0),
      lengthTextLength_(0),
      transferEncodingSeen_(false),
      chunkedFinal_(false),
      lengthSeen_(false),
      lengthValue_(0),
      lengthConflict_(false),
      lengthInvalid_(false),
      noBodyStatus204_(false) {}

HttpHeaderWriteStream::~HttpHeaderWriteStream() {
  if (errorDetail_ != nullptr) FreeString(errorDetail_);
}

// The old detail is freed before the new one is copied, so detail must not be the string already
// held.
void HttpHeaderWriteStream::SetError(int code, const char* detail) {
  errorCode_ = code;
  if (errorDetail_ != nullptr) FreeString(errorDetail_);
  errorDetail_ = detail != nullptr ? NewString(detail, static_cast<int>(strlen(detail))) : nullptr;
}

// Folds both good results, accepted (1) and unit complete (0), into 0, so callers can chain writes
// on result == 0 and stop at the first failure.
int HttpHeaderWriteStream::WriteBelow(const char* data, int len, bool last) {
  int w = 0;
  WriteStatus s = GetInner()->WriteRaw(data, len, last, &w);
  return s == kWriteAccepted ? 0 : s;
}

// A found text points into data and carries no terminator, so it is used together with len.
// Without such a child text is null and len 0.
bool HttpHeaderWriteStream::ChildText(const char* data, HttpHeaderParser* parser, Production* node,
                                      int kind, const char** text, int* len) {
  Production* c = parser->FindChild(node, kind);
  if (c == nullptr) {
    *text = nullptr;
    *len = 0;
    return false;
  }
  parser->GetText(c, text, len, data);
  return true;
}

WriteStatus HttpHeaderWriteStream::WriteRaw(const char*, int, bool, int* written) {
  *written = 0;
  return kWriteFailure;
}

WriteStatus HttpHeaderWriteStream::Write(const char* data, int len, bool last, int* written) {
  HttpHeaderParser parser;
  *written = 0;
  int pos = 0;  // start of the current header, blank lines in front included
  for (;;) {
    // Blank lines are stepped over for parsing but count as taken only once a header behind them
    // completes: 2 such bytes and a 40-byte header make written 42.
    int skip = pos;
    while (skip < len && (data[skip] == '\r' || data[skip] == '\n')) ++skip;
    ParseResult r = parser.Parse(data + skip, len - skip);
    // More input may complete the header, so the bytes from pos on stay with the caller. With last
    // set none will come, and a partial header falls through to the plain write. After a 25-byte
    // interim header and 10 bytes of the next one, written is 25.
    if (r == ParseIncomplete && (!last || skip >= len)) {
      *written = pos;  // blank lines in front are offered again
      return kWriteAccepted;
    }
    if (r == ParseComplete) {
      const char* header = data + skip;
      int headerLength = parser.GetHeaderLength();
      int result = EmitHeader(header, &parser);
      *written = skip + headerLength;
      if (result == 1) {
        // An interim response passes unchanged; the final one follows.
        WriteStream* next = GetInner();
        int w = 0;
        // EmitHeader returned 1 from its check pass, before opening a packet of its own, so the
        // two packets do not nest.
        next->BeginPacket();
        WriteStatus s = next->WriteRaw(header, headerLength, false, &w);
        next->EndPacket();
        if (s != kWriteAccepted) return s;
        pos = skip + headerLength;
        if (pos < len) continue;
        return kWriteAccepted;
      }
      // Replaces whatever the check pass had recorded before the refusal with HTTP/1.0, no body
      // and close on both sides.
      if (result == kWriteMalformed) {
        inputVersion_ = outputVersion_ = 0;
        inputFraming_ = outputFraming_ = kBodyNone;
        inputKeepAlive_ = outputKeepAlive_ = 0;
      }
      return static_cast<WriteStatus>(result);
    }
    // Not a header this filter can carry: everything goes on unchanged.
    int w = 0;
    // Starts at pos rather than skip, so leading blank lines go along, while interim headers
    // already forwarded are not sent twice.
    WriteStatus s = GetInner()->WritePlain(data + pos, len - pos, true, &w);
    *written = pos + w;
    inputFraming_ = outputFraming_ = kBodyUntilEnd;
    SetError(kErrorUnparsable, nullptr);
    inputVersion_ = outputVersion_ = 0;
    inputKeepAlive_ = outputKeepAlive_ = 0;
    return s == kWriteFailure ? s : kWriteUnitComplete;
  }
}

int HttpHeaderWriteStream::EmitHeader(const char* data, HttpHeaderParser* parser) {
  // Write may come here several times, once for each interim header and then for the final one, so
  // the facts of an earlier header must not reach this verdict.
  transferEncodingSeen_ = chunkedFinal_ = lengthSeen_ = lengthConflict_ = lengthInvalid_ = false;
  lengthValue_ = 0;
  noBodyStatus204_ = false;

  // Check pass; the request line goes last so it can use what lines set.
  Production* requestLine = nullptr;
  // A nonzero result ends the pass at once. The status line comes first, so when its check returns
  // 1 for an interim response, that header's lines are neither inspected nor captured.
  for (Production* n = parser->GetFirstProduction(); n != nullptr; n = parser->GetNextSibling(n)) {
    int r = 0;
    if (n->kind == ProductionStatusLine) {
      const char* code;
      int codeLength;
      if (ChildText(data, parser, n, ProductionStatusCode, &code, &codeLength)) {
        noBodyStatus204_ = TextEqualsNoCase(code, codeLength, "204");
      }
      r = CheckStatusLine(data, parser, n);
    } else if (n->kind == ProductionHeaderLine) {
      r = InspectHeaderLine(data, parser, n);
    } else if (n->kind == ProductionRequestLine) {
      requestLine = n;
    }
    if (r != 0) return r;
  }
  if (requestLine != nullptr) {
    int r = CheckRequestLine(data, parser, requestLine);
    if (r != 0) return r;
  }
  // The framing verdict, once every line is known.
  bool request = requestLine != nullptr;
  // Tested first because Transfer-Encoding overrides the length: beside a chunked coding, lengths
  // of 5 and 7 are no ground for refusal, and CopyHeaderLine drops both lines.
  if (transferEncodingSeen_) {
    if (request && !chunkedFinal_) {
      SetError(kErrorBadRequest,
               "The HTTP request has a \"Transfer-Encoding\" whose final coding is not chunked.");
      return kWriteMalformed;
    }
  } else if (lengthConflict_) {
    SetError(kErrorBadRequest, request
                                   ? "The HTTP request contains conflicting \"Content-Length\" headers."
                                   : "The HTTP response contains conflicting \"Content-Length\" headers.");
    return kWriteMalformed;
  } else if (lengthInvalid_ && request) {
    SetError(kErrorBadRequest, "The HTTP request contains an invalid \"Content-Length\" header.");
    return kWriteMalformed;
  }

  // No line settled it, so the version's default applies: HTTP/1.1 keeps the connection and
  // HTTP/1.0 closes it.
  if (inputKeepAlive_ == 2) inputKeepAlive_ = inputVersion_ == 1 ? 1 : 0;
  WriteStream* next = GetInner();
  next->BeginPacket();
  int result = 0;
  for (Production* n = parser->GetFirstProduction(); n != nullptr && result == 0;
       n = parser->GetNextSibling(n)) {
    if (n->kind == ProductionStatusLine) {
      result = WriteStatusLine(data, parser, n);
    } else if (n->kind == ProductionRequestLine) {
      result = WriteRequestLine(data, parser, n);
    } else if (n->kind == ProductionHeaderLine) {
      result = CopyHeaderLine(data, parser, n);
    }
  }
  if (result == 0) {
    // An output keep-alive that is 0 or still undecided is written as close. The numbers 24 and 19
    // are the byte counts of the literals and have to change with them.
    result = outputKeepAlive_ == 1 ? WriteBelow("Connection: Keep-Alive\r\n", 24, false)
                                   : WriteBelow("Connection: close\r\n", 19, false);
  }
  if (result == 0) {
    // The order of the tests is the precedence. A zero length stays a length even with rechunk_,
    // as there is nothing to chunk. HTTP/1.0 has no chunked coding, so there the end of the data
    // has to mark the end of the body. Input of length 500 with rechunk_ becomes chunked for
    // HTTP/1.1; without rechunk_ it keeps its length framing.
    if (inputFraming_ == kBodyNone) {
      outputFraming_ = kBodyNone;  // no body, whatever length fields it had
    } else if (useXContentLength_ && lengthTextLength_ > 0) {
      outputFraming_ = kBodyContentLength;
    } else if (inputFraming_ == kBodyContentLength && contentLength_ == 0) {
      outputFraming_ = kBodyContentLength;
    } else if ((rechunk_ && inputFraming_ != kBodyNone) || inputFraming_ == kBodyUntilEnd ||
               inputFraming_ == kBodyChunked) {
      outputFraming_ = outputVersion_ == 1 ? kBodyChunked : kBodyUntilEnd;
    } else {
      outputFraming_ = inputFraming_;
    }
    if (outputFraming_ == kBodyChunked) {
      result = WriteBelow("Transfer-Encoding: chunked\r\n", 28, false);
    } else if (outputFraming_ == kBodyContentLength && !noBodyStatus204_) {
      // The name and blank take 16 bytes, an int at most 11, the line end 2 and the terminator 1,
      // which makes 30.
      char line[40];
      int n = snprintf(line, sizeof line, "Content-Length: %d\r\n", contentLength_);
      result = WriteBelow(line, n, false);
      // With a length of 0 no body follows, so both framings change to none once the line is
      // written.
      if (contentLength_ == 0) inputFraming_ = outputFraming_ = kBodyNone;
    }
  }
  for (int i = 0; result == 0 && i < addCount_; ++i) {
    const HttpHeaderEntry& e = addTable_[i];
    if (!EntryEnabled(e)) continue;
    result = WriteBelow(e.name, e.nameLength, false);
    if (result == 0) result = WriteBelow(": ", 2, false);
    if (result == 0 && e.value != nullptr) result = WriteBelow(e.value, e.valueLength, false);
    if (result == 0) result = WriteBelow("\r\n", 2, false);
  }
  // Without endHeader_ the packet begun above stays open and no empty line is written, so more
  // header lines can follow. With it the packet is ended even after a failed write, to balance
  // BeginPacket.
  if (result == 0 && endHeader_) result = WriteBelow("\r\n", 2, true);
  if (endHeader_) next->EndPacket();
  // Write reads 1 as an interim response, so an accepted status, which is also 1, must not leave
  // here.
  return result == kWriteAccepted ? 0 : result;
}

int HttpHeaderWriteStream::InspectHeaderLine(const char* data, HttpHeaderParser* parser,
                                             Production* line) {
  const char *name, *value;
  int nameLength, valueLength;
  ChildText(data, parser, line, ProductionFieldName, &name, &nameLength);
  bool hasValue = ChildText(data, parser, line, ProductionFieldValue, &value, &valueLength);

  bool connection = NameIs(name, nameLength, "connection");
  bool proxyConnection = NameIs(name, nameLength, "proxy-connection");
  bool contentLengthLine = NameIs(name, nameLength, "content-length");
  bool xLengthLine = NameIs(name, nameLength, "x-content-length");
  // Proxy-Connection decides in whatever order the two lines come, while Connection counts just as
  // long as nothing has decided yet. A missing value means close.
  if ((connection && inputKeepAlive_ == 2) || proxyConnection) {
    inputKeepAlive_ = hasValue && TextEqualsNoCase(value, valueLength, "keep-alive") ? 1 : 0;
  } else if (NameIs(name, nameLength, "transfer-encoding")) {
    // Replaces the framing an earlier Content-Length may have set, and the flag makes later ones
    // be skipped. Of several such lines the last decides, as it holds the final coding: chunked
    // and then gzip ends up as until-end.
    if (inputFraming_ != kBodyNone) {
      transferEncodingSeen_ = true;
      chunkedFinal_ = hasValue && IsChunkedFinalCoding(value, valueLength);
      inputFraming_ = chunkedFinal_ ? kBodyChunked : kBodyUntilEnd;
    }
  } else if ((contentLengthLine && inputFraming_ != kBodyNone && !transferEncodingSeen_) ||
             (xLengthLine && useXContentLength_)) {
    int n = 0;
    if (!ParseContentLength(value, hasValue ? valueLength : 0, &n)) {
      char text[kLogTextSize];
      Log(GetLogger(), kLogInfo, kTag, 847, "Invalid Content-Length value (%d bytes): %s",
          hasValue ? valueLength : 0, FormatLogText(value, hasValue ? valueLength : 0, text));
      if (contentLengthLine) {
        lengthInvalid_ = true;
        lengthSeen_ = false;
      }
      // Takes back a length framing, but leaves alone one that comes from a Transfer-Encoding or
      // from a message without a body.
      if (inputFraming_ != kBodyNone && !transferEncodingSeen_) inputFraming_ = kBodyUndecided;
      contentLength_ = 0;
      lengthTextOffset_ = lengthTextLength_ = 0;  // an invalid length clears the recorded one
    } else {
      if (contentLengthLine) {
        // Two lines of 5 agree; 5 and then 7 set the conflict. It is judged after the last line,
        // because a Transfer-Encoding may still follow and override it.
        if (lengthSeen_ && n != lengthValue_) lengthConflict_ = true;
        lengthSeen_ = true;
        lengthValue_ = n;
      }
      contentLength_ = n;
      lengthTextOffset_ = static_cast<int32_t>(value - data);
      lengthTextLength_ = valueLength;
      // With useXContentLength_ a positive length is meant for the output side, so the input
      // framing stays as it was.
      if (!(useXContentLength_ && n > 0) && inputFraming_ != kBodyNone && !transferEncodingSeen_) {
        inputFraming_ = kBodyContentLength;
      }
    }
  }
  for (int i = 0; i < captureCount_; ++i) {
    HttpHeaderEntry& e = captureTable_[i];
    if (!EntryEnabled(e) || !TextEqualsNoCase(name, nameLength, e.name) ||
        e.nameLength != nameLength) {
      continue;
    }
    // The old value has to be null or a pool string, since it is freed here. When a name occurs
    // twice, the last line wins.
    if (e.value != nullptr) FreeString(e.value);
    e.value = hasValue ? NewString(value, valueLength) : nullptr;
    e.valueLength = hasValue && e.value != nullptr ? valueLength : 0;
  }
  return 0;
}

int HttpHeaderWriteStream::CopyHeaderLine(const char* data, HttpHeaderParser* parser,
                                          Production* line) {
  const char *name, *value;
  int nameLength, valueLength;
  ChildText(data, parser, line, ProductionFieldName, &name, &nameLength);
  bool hasValue = ChildText(data, parser, line, ProductionFieldValue, &value, &valueLength);
  // EmitHeader writes its own Connection and framing lines from the members, and an incoming one
  // beside them could contradict them. Host is dropped too, so a request that needs one has to get
  // it from WriteRequestLine or the add table.
  if (NameIs(name, nameLength, "host") || NameIs(name, nameLength, "connection") ||
      NameIs(name, nameLength, "proxy-connection") || NameIs(name, nameLength, "content-length") ||
      NameIs(name, nameLength, "x-content-length") ||
      (NameIs(name, nameLength, "transfer-encoding") && inputFraming_ != kBodyNone)) {
    return 0;
  }
  for (int i = 0; i < removeCount_; ++i) {
    const HttpHeaderEntry& e = removeTable_[i];
    if (!EntryEnabled(e) || e.nameLength != nameLength || !TextEqualsNoCase(name, nameLength, e.name)) {
      continue;
    }
    // An entry without a value removes each line of that name. One with a value removes lines that
    // carry the same value, and also lines that have none.
    if (e.value == nullptr || !hasValue ||
        (e.valueLength == valueLength && TextEqualsNoCase(value, valueLength, e.value))) {
      return 0;
    }
  }
  const char* text;
  int len;
  // The line's token range includes its line break and any folds, so the bytes are copied as they
  // stand and no line end is added.
  parser->GetText(line, &text, &len, data);
  return WriteBelow(text, len, false);
}
