// HttpHeaderWriteStream: the abstract write filter that carries one HTTP
// message header (and any interim headers before it) across the proxy. It
// parses the header in place, lets its subclass check and rewrite the first
// line, keeps, drops or captures the header lines, decides the body framing
// of both sides and the keep-alive, and writes the rebuilt header below.
//
// Write status contract:
//   1  the header is incomplete (bytes skipped in front are given back), or
//      only an interim header went through
//   0  the header was emitted (written counts through its empty line; the
//      body is never taken) - or it could not be parsed, in which case
//      everything offered went below unchanged with WritePlain, error code 1,
//      both framings 1
//   2  refused: the subclass or the framing rules set an error code (and a
//      detail); nothing was written; versions, framings and keep-alives 0
//   3  a write below failed
//
// Framing is read the one way every reader of the proxy reads it
// (framing_fields.h): "chunked" as the final coding means chunked, any other
// Transfer-Encoding frames a response until the data ends and refuses a
// request; Transfer-Encoding overrides Content-Length; a Content-Length is
// 1*DIGIT, identical duplicates are one value and differing ones refuse the
// message; an invalid one refuses a request and leaves a response's framing
// undecided, clearing any length recorded before it. A message without a
// body (input framing 0: HEAD, 1xx, 204, 304) gets no body framing and no
// framing line. Lengths are written as numbers.
//
// Ownership: owns the stream below (LayeredWriteStream) and its error
// detail (a pool string). The configuration's tables are shared, not
// copied; capture-table values are pool strings the table holds.
#ifndef QF_HTTP_HEADER_FILTER_H
#define QF_HTTP_HEADER_FILTER_H

#include <cstdint>

#include "core/stream.h"
#include "http/header_parser.h"

// How a body is delimited.
enum BodyFraming : int32_t {
  kBodyNone = 0,
  kBodyUntilEnd = 1,       // until the data ends
  kBodyContentLength = 2,
  kBodyChunked = 3,
  kBodyUndecided = 4,
};

struct HttpHeaderEntry {
  const char* name;     // compared ignoring case, at equal length
  int32_t nameLength;
  char* value;          // or NULL; a pool string in the capture table
  int32_t valueLength;
  const bool* enabled;  // NULL: always; else only while *enabled
};

struct HttpHeaderConfig {
  bool endHeader;        // write the final empty line and end the unit
  bool rechunk;          // frame a body anew on the output side
  bool useXContentLength;  // X-Content-Length gives the output length
  HttpHeaderEntry* addTable;
  HttpHeaderEntry* removeTable;
  HttpHeaderEntry* captureTable;
  int32_t addCount;
  int32_t removeCount;
  int32_t captureCount;
};

class HttpHeaderWriteStream : public LayeredWriteStream {
 public:
  enum ErrorCode { kErrorNone = 0, kErrorUnparsable = 1, kErrorBadRequest = 2, kErrorMethod = 3 };

  HttpHeaderWriteStream(WriteStream* next, const HttpHeaderConfig* config);
  ~HttpHeaderWriteStream() override;

  WriteStatus Write(const char* data, int len, bool last, int* written) override;
  void BeginPacket() override {}
  void EndPacket() override {}
  // Refused with 3: a header filter only takes filtered writes.
  WriteStatus WriteRaw(const char* data, int len, bool last, int* written) override;
  void Retract(int) override {}

  // First-line checks: 0 go on; 1 (status line only) an interim response
  // that passes unchanged; any other value stops the header with it.
  virtual int CheckRequestLine(const char* data, HttpHeaderParser* parser, Production* line) = 0;
  // Writes the rebuilt line below: 0, or the status of a failed write.
  virtual int WriteRequestLine(const char* data, HttpHeaderParser* parser, Production* line) = 0;
  virtual int CheckStatusLine(const char* data, HttpHeaderParser* parser, Production* line) = 0;
  virtual int WriteStatusLine(const char* data, HttpHeaderParser* parser, Production* line) = 0;
  // Framing, keep-alive and capture rules; 0, or 2 for a refused request.
  virtual int InspectHeaderLine(const char* data, HttpHeaderParser* parser, Production* line);
  // Keeps or drops one line: 0, or the status of a failed write.
  virtual int CopyHeaderLine(const char* data, HttpHeaderParser* parser, Production* line);

  // The check and rewrite passes over a parsed header.
  int EmitHeader(const char* data, HttpHeaderParser* parser);

  int GetErrorCode() const { return errorCode_; }
  const char* GetErrorDetail() const { return errorDetail_; }
  int GetInputVersion() const { return inputVersion_; }
  int GetOutputVersion() const { return outputVersion_; }
  int GetInputFraming() const { return inputFraming_; }
  void SetInputFraming(int framing) { inputFraming_ = framing; }
  int GetOutputFraming() const { return outputFraming_; }
  int GetInputKeepAlive() const { return inputKeepAlive_; }
  void SetInputKeepAlive(int keepAlive) { inputKeepAlive_ = keepAlive; }
  int GetOutputKeepAlive() const { return outputKeepAlive_; }
  int GetContentLength() const { return contentLength_; }
  HttpHeaderWriteStream* GetPairedFilter() const { return pairedFilter_; }
  void SetPairedFilter(HttpHeaderWriteStream* paired) { pairedFilter_ = paired; }

 protected:
  // Sets the error code and a pool-string copy of detail (NULL for none).
  void SetError(int code, const char* detail);
  // Raw write of len bytes below; 0 or the failed status.
  int WriteBelow(const char* data, int len, bool last);
  // The text of node's child of the given kind; false when there is none.
  static bool ChildText(const char* data, HttpHeaderParser* parser, Production* node, int kind,
                        const char** text, int* len);

  bool endHeader_;
  bool rechunk_;
  bool useXContentLength_;
  HttpHeaderEntry* addTable_;
  HttpHeaderEntry* removeTable_;
  HttpHeaderEntry* captureTable_;
  int32_t addCount_;
  int32_t removeCount_;
  int32_t captureCount_;
  HttpHeaderWriteStream* pairedFilter_;
  int32_t errorCode_;
  char* errorDetail_;
  int32_t inputVersion_;   // 1 HTTP/1.1, 0 HTTP/1.0, 2 undecided
  int32_t outputVersion_;
  int32_t inputFraming_;   // BodyFraming
  int32_t outputFraming_;
  int32_t inputKeepAlive_;  // 1 keep, 0 close, 2 undecided
  int32_t outputKeepAlive_;
  int32_t contentLength_;
  int32_t lengthTextOffset_;  // where the recorded length's digits stood
  int32_t lengthTextLength_;  // 0: no length recorded

 private:
  // Framing facts of the current header, judged once all lines are seen.
  bool transferEncodingSeen_;
  bool chunkedFinal_;
  bool lengthSeen_;       // a valid Content-Length line
  int32_t lengthValue_;   // its value
  bool lengthConflict_;   // differing Content-Length values
  bool lengthInvalid_;    // a Content-Length that is not 1*DIGIT or too big
  bool noBodyStatus204_;  // the message is a 204 reply
};

#endif  // QF_HTTP_HEADER_FILTER_H
