// MimeParser: walks the MIME structure of one mail message as it streams
// past, without keeping it. The owner (a mail message filter) hands it the
// unprocessed data again and again; each Process call makes one step over
// the front of that data and says how many bytes the step covered
// (GetConsumed) and what kind of section it completed or scanned
// (GetState). Only "Content-Type:" header lines are interpreted.
//
// Contract of Process(data, len, final), by result:
//   kComplete (0)  the message ended: structure complete, data used up
//                  (only with final). State 9.
//   kSection (1)   a section is complete; data[0, consumed) is its (last)
//                  piece, possibly empty.
//   kBodyData (2)  data[0, consumed) is body, preamble or epilogue data that
//                  may be passed on; the section goes on.
//   kNeedMore (3)  no step can be made yet; nothing consumed.
//   kMalformed (4) the data is not the structure expected (also every step
//                  after the end, and a header or preamble line longer than
//                  kMaxMimeLine bytes).
//   kNoMemory (5)  a pool allocation failed.
// The owner passes data[0, consumed) on for results 1 and 2 and calls again
// with the data that follows.
//
// Split invariance: a step never decides on a delimiter that the data may
// still complete. Every "--boundary" occurrence is examined, and a tail that
// could be the start of a delimiter (or a trailing CR) is kept back until
// more data arrives, so the sections found do not depend on how the message
// is cut into calls. One step covers at most kMaxMimeSegment bytes of body,
// preamble or epilogue data, so that every piece fits one coded packet.
//
// Ownership: the three stacks own their pool strings (FreeString on every
// pop and in the destructor). GetContentType returns a string the parser
// still owns; it is valid until the next Process call.
#ifndef QF_MAIL_MIME_PARSER_H
#define QF_MAIL_MIME_PARSER_H

#include <cstdint>

#include "core/stack.h"

// Longest header (through its empty line) or preamble line.
enum { kMaxMimeLine = 32768 };
// Most bytes one body, preamble or epilogue step covers.
enum { kMaxMimeSegment = 32768 };

class MimeParser {
 public:
  enum Result : int32_t {
    kComplete = 0,
    kSection = 1,
    kBodyData = 2,
    kNeedMore = 3,
    kMalformed = 4,
    kNoMemory = 5,
  };

  enum SectionKind : int32_t {
    kStart = 0,
    kMessageHeader = 1,
    kMessageBody = 2,
    kPreamble = 3,
    kBoundaryLine = 4,
    kPartHeader = 5,
    kPartBody = 6,
    kClosingBoundaryLine = 7,
    kEpilogue = 8,
    kEnd = 9,
  };

  MimeParser();
  ~MimeParser();

  MimeParser(const MimeParser&) = delete;
  MimeParser& operator=(const MimeParser&) = delete;

  // One step over data[0, len); final: the data ends the message.
  Result Process(const char* data, int len, bool final);

  Result GetLastResult() const { return lastResult; }
  SectionKind GetState() const { return state; }
  int GetConsumed() const { return consumed; }
  // Normalised content type of the innermost open entity; NULL when none.
  const char* GetContentType() const { return contentTypes.Top(); }
  const char* GetTopBoundary() const { return boundaries.Top(); }
  int GetDepth() const { return boundaries.GetCount(); }
  // The next step scans the body of a non-multipart entity (the state is a
  // header that just ended, or a body that goes on).
  bool IsBodyNext() const;

  // Normalises a header value (blanks folded, one blank after ';',
  // unfolded continuation lines); *out is a new pool string on kSection.
  static Result NormalizeHeaderValue(const char* value, int len, char** out);
  // The boundary parameter of a normalised multipart type; *out is a new
  // pool string on kSection; kMalformed when absent or empty.
  static Result GetBoundary(const char* type, char** out);
  static bool IsBoundaryChar(char c);

 private:
  Result ParseMessageHeader(const char* data, int len);
  Result ParsePartHeader(const char* data, int len);
  Result ParseHeader(const char* data, int len, const char* defaultType);
  Result ScanBody(const char* data, int len);
  Result ScanPartBody(const char* data, int len);
  Result ScanPreamble(const char* data, int len);
  Result MatchBoundaryLine(const char* data, int len);
  Result MatchClosingBoundaryLine(const char* data, int len);
  Result ScanEpilogue(const char* data, int len);
  Result MatchEnd(int len);
  // data begins with "--boundary" + suffix: 1; is a prefix of it: 3; else 4.
  Result MatchLine(const char* data, int len, const char* suffix);
  // Matches the boundary line, then the closing boundary line.
  Result MatchDelimiter(const char* data, int len, SectionKind* next);

  bool TopIs(const char* prefix, int n) const;
  void PopContentType();
  void PopFree(Stack<char>* s);

  Result lastResult;
  SectionKind state;
  int32_t consumed;
  Stack<char> boundaries;
  Stack<char> contentTypes;
  Stack<char> defaultPartTypes;
  // The section scanned last goes on (its step gave 2, or 3 from a scan).
  bool continuing;
  // The pops that begin the step after a section end have been made for
  // the current state (a step that needs more data is not to pop again).
  bool popped;
  // The last body step stopped at kMaxMimeSegment, not at the data's end.
  bool capped;
};

#endif  // QF_MAIL_MIME_PARSER_H
