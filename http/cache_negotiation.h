// CacheNegotiationHeader: one value of the "X-VQ-1.0" header field, the
// per-message agreement with the tunnel server on the local object cache.
//
// Values (the keyword starts the value, case-sensitive):
//   "Query New"                       request: no cached copy
//   "Query Update\t" key TAB number1  request: cached copy at key, number1
//                                     its original length
//   "Save\t" key TAB number1 TAB number2 CR LF
//   "Keep"  "Use Default"  "No Compress"
//   "Save and Process\t" key TAB number1
// A key is any run of bytes without TAB and backslash (possibly empty);
// number1 is a run of decimal digits (empty counts as 0) and saturates at
// 2147483647. Bytes after the keywords that take no fields are ignored.
//
// Ownership: the object keeps offsets into the value it parsed and owns
// nothing; the caller keeps the value while it reads the key.
#ifndef QF_HTTP_CACHE_NEGOTIATION_H
#define QF_HTTP_CACHE_NEGOTIATION_H

#include <cstdint>

#include "core/object.h"

class WriteStream;

class CacheNegotiationHeader : public Object {
 public:
  enum NegotiationKind {
    QueryNew = 0,
    QueryUpdate = 1,
    Save = 2,
    Keep = 3,
    UseDefault = 4,
    SaveAndProcess = 5,
    NoCompress = 6,
    None = 7,
  };

  // The field's name with its separator, "X-VQ-1.0: ".
  static constexpr const char* kLinePrefix = "X-VQ-1.0: ";

  // As after Reset, with number1 0.
  CacheNegotiationHeader();
  ~CacheNegotiationHeader() override {}

  // number2, keyOffset and keyLength -1, kind None; number1 stays.
  void Reset();
  // 0 parsed, 1 not parsed. value[length] must be a NUL byte. The caller
  // resets first; after a failure kind may already hold the keyword's kind
  // and must not be acted on.
  int Parse(const char* value, int length);

  // "X-VQ-1.0: Query New\r\n" in one write. plain: WritePlain, else
  // WriteRaw (into the unit being written); last flag off, results ignored.
  static void WriteQueryNew(WriteStream* out, bool plain);
  // "X-VQ-1.0: Query Update\t", the key, "\t", then number ("%ld") and CR LF,
  // in four writes, as WriteQueryNew writes.
  static void WriteQueryUpdate(WriteStream* out, const char* key, int keyLength, long number,
                               bool plain);

  int32_t number2;
  int32_t number1;
  int32_t keyOffset;
  int32_t keyLength;
  int32_t kind;

 private:
  // Each step takes the value and the position (advanced) and says whether
  // the value still parses.
  bool ParseKeyword(const char* value, int length, int* position);
  bool ParseKey(const char* value, int length, int* position);
  bool ParseNumber(const char* value, int length, int* position);
  bool ParseSecondNumber(const char* value, int length, int* position);
};

#endif  // QF_HTTP_CACHE_NEGOTIATION_H
