// Tokenizer: cuts a byte range into typed tokens for the HTTP parsers.
//
// Tokens name byte ranges of the caller's data by offset and length; the
// caller keeps the data in place while it reads them. Offsets are 16 bits
// wide, so one tokenized range is at most 65535 bytes (the callers enforce
// it). Every list ends with a TokenEnd of length 0 at the end offset.
//
// Line ends are LF or CR LF. A CR that is not directly followed by an LF is
// no line end: it is a TokenControl, and the header parser refuses a header
// that holds one. A quoted string ends at its closing quote; a CR, LF or NUL
// before that makes the opening quote a plain symbol, so quotes never carry
// a line end.
//
// Ownership: the tokenizer owns its token list (a Buffer of records).
#ifndef QF_HTTP_TOKENIZER_H
#define QF_HTTP_TOKENIZER_H

#include <cstdint>

#include "core/buffer.h"
#include "core/object.h"

enum TokenKind : uint8_t {
  TokenEnd = 0,         // nothing; the last token of every list
  TokenNul = 1,         // one NUL byte
  TokenControl = 2,     // one control byte other than NUL, tab and a line end
  TokenWhitespace = 3,  // a run of blanks and tabs
  TokenNewLine = 4,     // LF or CR LF after a token that is not a line end
  TokenEmptyLine = 5,   // LF or CR LF directly after a line end
  TokenWord = 6,        // a run of ASCII letters and digits
  TokenQuoted = 7,      // "..." on one line, both quotes included
  TokenSymbol = 8,      // any other single byte (0x80-0xFF included)
};

struct Token {
  uint8_t kind;     // TokenKind
  int32_t length;   // bytes covered
  uint16_t offset;  // first byte, from the start of the tokenized data
};

// Name of a token kind for people ("Word", "NewLine", ...).
const char* TokenKindName(int kind);

class Tokenizer : public Object {
 public:
  Tokenizer();
  ~Tokenizer() override;

  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Appends the tokens of data[0, len) and a TokenEnd; never removes tokens
  // of an earlier call. 0 on success, 1 when a token could not be stored
  // (logged) or when len is outside 0..65535.
  int Tokenize(const char* data, int len);
  // Forgets every token (the parsers start each parse from an empty list).
  void Clear();

  int GetCount() const { return count_; }
  // The token at index < GetCount(); no check. The pointer is valid until
  // the next token is appended.
  Token* GetToken(int index) {
    return reinterpret_cast<Token*>(const_cast<char*>(tokens_.GetData()) + tokens_.GetReadOffset()) +
           index;
  }
  // Null token: the first one; after a TokenEnd: null; else the next one.
  Token* NextToken(Token* token);
  // Grows the list by one record holding *token; false when it cannot grow.
  bool AppendToken(const Token* token);

 private:
  Buffer tokens_;
  int count_;
};

#endif  // QF_HTTP_TOKENIZER_H
