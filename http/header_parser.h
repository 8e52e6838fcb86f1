// HttpHeaderParser: finds the end of one HTTP message header, tokenizes it
// and builds a tree of Productions over the tokens.
//
// Nothing is copied: a node names a range of tokens, a token a range of the
// caller's bytes, so the caller keeps the data unchanged while it reads the
// tree. The top level is one sibling chain: the first line (request or
// status line), one ProductionHeaderLine per field line, the ProductionEnd.
//
// End of a header, one rule for every reader: the first empty line, where
// line ends are LF or CR LF (FindHeaderEnd). A bare CR anywhere in a header
// makes it a syntax error, so no two readers can split it differently.
//
// Names, methods, schemes and keywords are compared ignoring case and only
// at equal lengths (TextEqualsNoCase).
//
// Ownership: the parser owns its node list and embedded tokenizer; it lives
// on the caller's stack for one call. The tree and header length describe
// the last ParseComplete parse only.
#ifndef QF_HTTP_HEADER_PARSER_H
#define QF_HTTP_HEADER_PARSER_H

#include <cstdint>

#include "core/buffer.h"
#include "core/object.h"
#include "http/tokenizer.h"

enum ParseResult {
  ParseComplete = 0,    // a whole unit was parsed; results are valid
  ParseIncomplete = 1,  // call again with more data
  ParseNoMemory = 2,    // storing a token or node failed
  ParseSyntaxError = 3, // the bytes break the grammar
  ParseTooLarge = 4,    // no end within the size limit
};

enum ProductionKind : uint8_t {
  ProductionEnd = 0,
  ProductionVersion = 1,
  ProductionRequestLine = 2,
  ProductionMethod = 3,
  ProductionUri = 4,
  ProductionStatusLine = 5,
  ProductionStatusCode = 6,
  ProductionReason = 7,
  ProductionHeaderLine = 8,
  ProductionFieldName = 9,
  ProductionFieldValue = 10,
};

inline constexpr uint16_t kNoProduction = 0xFFFF;

struct Production {
  uint8_t kind;          // ProductionKind
  uint16_t tokenCount;   // tokens covered
  uint16_t firstToken;   // index of the first one
  uint16_t nextSibling;  // node index or kNoProduction
  uint16_t firstChild;   // node index or kNoProduction
};

// Name of a production kind for people ("RequestLine", ...).
const char* ProductionKindName(int kind);

// Length of the header at the start of data: through the first empty line
// (LF or CR LF after an LF); -1 when data[0, len) holds none.
int FindHeaderEnd(const char* data, int len);

// True when text[0, len) equals the NUL-terminated literal ignoring ASCII
// case; the lengths must be equal. Inline, so that the length of a literal
// is known at compile time and most names are turned away by it alone.
inline bool TextEqualsNoCase(const char* text, int len, const char* literal) {
  const int n = static_cast<int>(__builtin_strlen(literal));
  if (n != len) return false;
  for (int i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(text[i]);
    unsigned char b = static_cast<unsigned char>(literal[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

class HttpHeaderParser : public Object {
 public:
  // More than this many bytes without an end is ParseTooLarge; so is a
  // header whose end lies past kMaxIncompleteHeader + 1 bytes, which a
  // reader fed in pieces would have refused (same result however the bytes
  // arrive; it also keeps 16-bit offsets and indexes in range).
  static constexpr int kMaxIncompleteHeader = 8192;
  static constexpr int kMaxHeader = kMaxIncompleteHeader + 1;

  HttpHeaderParser();
  ~HttpHeaderParser() override;

  HttpHeaderParser(const HttpHeaderParser&) = delete;
  HttpHeaderParser& operator=(const HttpHeaderParser&) = delete;

  // Parses the header at the start of data (the caller has skipped any CR
  // and LF bytes in front of it). Each call starts from empty lists.
  ParseResult Parse(const char* data, int len);

  // After ParseComplete: bytes from the start through the empty line.
  int GetHeaderLength() const { return headerLength_; }
  int GetProductionCount() const { return nodeCount_; }
  Production* GetFirstProduction() { return nodeCount_ > 0 ? GetProduction(0) : nullptr; }
  Production* GetNextSibling(Production* node) { return GetProduction(node->nextSibling); }
  Production* GetFirstChild(Production* node) { return GetProduction(node->firstChild); }
  // Node in that slot; null for kNoProduction or an index past the count.
  Production* GetProduction(uint16_t index);
  Tokenizer* GetTokenizer() { return &tokenizer_; }

  // Text of a node: from its first token's offset to the end of its last.
  void GetText(const Production* node, const char** text, int* len, const char* data);
  // First child of the given kind under node, or null.
  Production* FindChild(Production* node, int kind);

 private:
  // Steps: data, token index (advanced), place for the stored node's index;
  // each returns 0, ParseNoMemory or ParseSyntaxError.
  int ParseFirstLine(const char* data, int* index, uint16_t* node);
  int ParseRequestLine(const char* data, int* index, uint16_t* node);
  int ParseStatusLine(const char* data, int* index, uint16_t* node);
  int ParseHeaderLine(const char* data, int* index, uint16_t* node);
  int ParseUri(const char* data, int* index, uint16_t* node);
  int ParseVersion(const char* data, int* index, uint16_t* node);
  int ParseFieldValue(const char* data, int* index, uint16_t* node);
  int ParseText(const char* data, int* index, uint16_t* node, int kind);

  static Production InitProduction(int kind, int firstToken);
  // Appends node; *index receives its slot. False when the list cannot grow.
  bool StoreProduction(const Production* node, uint16_t* index);
  void SetNextSibling(uint16_t node, uint16_t sibling);
  void SetFirstChild(uint16_t node, uint16_t child);
  void SetTokenCount(uint16_t node, int lastTokenInclusive);

  Buffer nodes_;
  Tokenizer tokenizer_;
  int nodeCount_;
  int headerLength_;
};

#endif  // QF_HTTP_HEADER_PARSER_H
