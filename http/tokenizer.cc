#include "http/tokenizer.h"

#include <cstring>

#include "core/log.h"

namespace {

inline bool IsWordByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool IsBlank(unsigned char c) { return c == ' ' || c == '\t'; }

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
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  int pos = 0;
  // The kind of the token made last decides NewLine against EmptyLine.
  bool afterLineEnd = false;
  while (pos < len) {
    unsigned char c = p[pos];
    Token t;
    t.offset = static_cast<uint16_t>(pos);
    int end = pos + 1;
    if (IsWordByte(c)) {
      while (end < len && IsWordByte(p[end])) ++end;
      t.kind = TokenWord;
    } else if (IsBlank(c)) {
      while (end < len && IsBlank(p[end])) ++end;
      t.kind = TokenWhitespace;
    } else if (c == '\n' || (c == '\r' && end < len && p[end] == '\n')) {
      if (c == '\r') ++end;
      t.kind = afterLineEnd ? TokenEmptyLine : TokenNewLine;
    } else if (c == 0) {
      t.kind = TokenNul;
    } else if (c == '"') {
      // The string ends at the next quote; a line end or NUL first leaves
      // the opening quote a symbol of its own.
      int q = end;
      while (q < len && p[q] != '"' && p[q] != '\r' && p[q] != '\n' && p[q] != 0) ++q;
      if (q < len && p[q] == '"') {
        end = q + 1;
        t.kind = TokenQuoted;
      } else {
        t.kind = TokenSymbol;
      }
    } else if (c < 0x20 || c == 0x7F) {
      t.kind = TokenControl;  // a bare CR lands here
    } else {
      t.kind = TokenSymbol;
    }
    t.length = end - pos;
    if (!AppendToken(&t)) {
      Log(GetLogger(), kLogError, "tknzr", 257, "Out of memory while tokenizing");
      return 1;
    }
    afterLineEnd = t.kind == TokenNewLine || t.kind == TokenEmptyLine;
    pos = end;
  }
  Token t;
  t.kind = TokenEnd;
  t.length = 0;
  t.offset = static_cast<uint16_t>(len);
  if (!AppendToken(&t)) {
    Log(GetLogger(), kLogError, "tknzr", 271, "Out of memory while tokenizing");
    return 1;
  }
  return 0;
}
