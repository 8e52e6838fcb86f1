/*
 * Renders tokens and the header parser's production tree as text for people to read. Input bytes
 * go through EscapeBytes first, so a CR or LF in them cannot break the layout. The tree dumps loop
 * over siblings and recurse into children, appending to one string. Token offsets and node texts
 * are resolved against data, so it must hold the bytes the tokenizer or parser worked on.
 */
#include "http/parse_dump.h"

#include <cstdio>

std::string EscapeBytes(const char* data, int len) {
  std::string out;
  for (int i = 0; i < len; ++i) {
    // Unsigned, so that 0xE9 compares as above 0x7F and prints as \xE9 instead of being
    // sign-extended.
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string DumpTokens(Tokenizer* tokenizer, const char* data) {
  std::string out;
  int i = 0;
  // The previous token is handed back to get the next one; nullptr asks for the first and also
  // marks the end.
  for (Token* t = tokenizer->NextToken(nullptr); t != nullptr; t = tokenizer->NextToken(t), ++i) {
    char head[64];
    snprintf(head, sizeof head, "%3d %-10s %5u %4d ", i, TokenKindName(t->kind),
             static_cast<unsigned>(t->offset), static_cast<int>(t->length));
    out += head;
    out += '"';
    out += EscapeBytes(data + t->offset, t->length);
    out += "\"\n";
  }
  return out;
}

namespace {

void DumpNode(HttpHeaderParser* parser, Production* node, const char* data, int depth,
              std::string* out) {
  for (; node != nullptr; node = parser->GetNextSibling(node)) {
    const char* text;
    int len;
    parser->GetText(node, &text, &len, data);
    out->append(depth * 2, ' ');
    *out += ProductionKindName(node->kind);
    *out += " \"";
    *out += EscapeBytes(text, len);
    *out += "\"\n";
    DumpNode(parser, parser->GetFirstChild(node), data, depth + 1, out);
  }
}

void DumpNodeCompact(HttpHeaderParser* parser, Production* node, const char* data,
                     std::string* out) {
  bool first = true;
  for (; node != nullptr; node = parser->GetNextSibling(node)) {
    const char* text;
    int len;
    parser->GetText(node, &text, &len, data);
    // The space goes between siblings only; each recursion starts with its own first, giving
    // A[x](B[y] C[z]) D[w].
    if (!first) *out += ' ';
    first = false;
    *out += ProductionKindName(node->kind);
    *out += '[';
    *out += EscapeBytes(text, len);
    *out += ']';
    if (Production* c = parser->GetFirstChild(node)) {
      *out += '(';
      DumpNodeCompact(parser, c, data, out);
      *out += ')';
    }
  }
}

}  // namespace

std::string DumpTree(HttpHeaderParser* parser, const char* data) {
  std::string out;
  DumpNode(parser, parser->GetFirstProduction(), data, 0, &out);
  return out;
}

std::string DumpTreeCompact(HttpHeaderParser* parser, const char* data) {
  std::string out;
  DumpNodeCompact(parser, parser->GetFirstProduction(), data, &out);
  return out;
}
