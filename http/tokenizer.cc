#include "http/tokenizer.h"

#include <cstring>

#include "core/log.h"

namespace {

// Byte classes of the two run-forming kinds, one table lookup per byte.
enum : uint8_t { kWordByte = 1, kBlankByte = 2 };

struct ByteClasses {
  uint8_t of[256];
  constexpr ByteClasses() : of() {
    for (int c = '0'; c <= '9'; ++c) of[c] = kWordByte;
    for (int c = 'a'; c <= 'z'; ++c) of[c] = kWordByte;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = kWordByte;
    of[static_cast<unsigned char>(' ')] = kBlankByte;
    of[static_cast<unsigned char>('\t')] = kBlankByte;
  }
};

constexpr ByteClasses kClasses;

inline bool IsWordByte(unsigned char c) { return kClasses.of[c] == kWordByte; }

inline bool IsBlank(unsigned char c) { return kClasses.of[c] == kBlankByte; }

}  // namespace

const char* TokenKindName(int kind) {
  static const char* const kNames[] = {"End",     "Nul",       "Control", "Whitespace", "NewLine",
                                       "EmptyLine", "Word",    "Quoted",  "Symbol"};
  return kind >= 0 && kind <= TokenSymbol ? kNames[kind] : "?";
}

Tokenizer::Tokenizer() : tokens_(1024), count_(0) {}

Tokenizer::~Tokenizer() {}

void Tokenizer::Clear() {
  tokens_.Clear();
  count_ = 0;
}

Token* Tokenizer::NextToken(Token* token) {
  if (token == nullptr) return count_ > 0 ? GetToken(0) : nullptr;
  if (token->kind == TokenEnd) return nullptr;
  Token* first = GetToken(0);
  if (token + 1 >= first + count_) return nullptr;
  return token + 1;
}

bool Tokenizer::AppendToken(const Token* token) {
  if (!tokens_.Append(reinterpret_cast<const char*>(token), static_cast<int>(sizeof(Token)))) {
    return false;
  }
  ++count_;
  return true;
}

int Tokenizer::Tokenize(const char* data, int len) {
  if (len < 0 || len > 0xFFFF) return 1;  // offsets are 16 bits wide
  // Room for the most tokens len bytes can make (one per byte) and the end
  // token, taken at once; the records are written in place and what is left
  // over is given back at the end.
  const int room = (len + 1) * static_cast<int>(sizeof(Token));
  char* space = tokens_.Extend(room);
  if (space == nullptr) {
    Log(GetLogger(), kLogError, "tknzr", 257, "Out of memory while tokenizing");
    return 1;
  }
  Token* out = reinterpret_cast<Token*>(space);
  Token* const first = out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  int pos = 0;
  // The kind of the token made last decides NewLine against EmptyLine.
  bool afterLineEnd = false;
  while (pos < len) {
    unsigned char c = p[pos];
    uint8_t kind;
    int end = pos + 1;
    if (IsWordByte(c)) {
      while (end < len && IsWordByte(p[end])) ++end;
      kind = TokenWord;
    } else if (IsBlank(c)) {
      while (end < len && IsBlank(p[end])) ++end;
      kind = TokenWhitespace;
    } else if (c == '\n' || (c == '\r' && end < len && p[end] == '\n')) {
      if (c == '\r') ++end;
      kind = afterLineEnd ? TokenEmptyLine : TokenNewLine;
    } else if (c == 0) {
      kind = TokenNul;
    } else if (c == '"') {
      // The string ends at the next quote; a line end or NUL first leaves
      // the opening quote a symbol of its own.
      int q = end;
      while (q < len && p[q] != '"' && p[q] != '\r' && p[q] != '\n' && p[q] != 0) ++q;
      if (q < len && p[q] == '"') {
        end = q + 1;
        kind = TokenQuoted;
      } else {
        kind = TokenSymbol;
      }
    } else if (c < 0x20 || c == 0x7F) {
      kind = TokenControl;  // a bare CR lands here
    } else {
      kind = TokenSymbol;
    }
    out->kind = kind;
    out->length = end - pos;
    out->offset = static_cast<uint16_t>(pos);
    ++out;
    afterLineEnd = kind == TokenNewLine || kind == TokenEmptyLine;
    pos = end;
  }
  out->kind = TokenEnd;
  out->length = 0;
  out->offset = static_cast<uint16_t>(len);
  ++out;
  const int made = static_cast<int>(out - first);
  tokens_.Unappend(room - made * static_cast<int>(sizeof(Token)));
  count_ += made;
  return 0;
}
