// Tokenizer: token kinds and lengths for each rule, with the line-end and
// quote rules that keep one message from being read two ways.
#include "http/tokenizer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// "Kind:length Kind:length ..." for the whole list, TokenEnd included.
std::string Kinds(const std::string& s) {
  Tokenizer t;
  EXPECT_EQ(t.Tokenize(s.data(), static_cast<int>(s.size())), 0);
  std::string out;
  for (Token* k = t.NextToken(nullptr); k != nullptr; k = t.NextToken(k)) {
    if (!out.empty()) out += ' ';
    out += std::string(TokenKindName(k->kind)) + ":" + std::to_string(k->length);
  }
  return out;
}

TEST(Tokenizer, KindsTable) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", "End:0"},
      {"Ab9 \t x", "Word:3 Whitespace:3 Word:1 End:0"},
      {"a\r\n\r\n", "Word:1 NewLine:2 EmptyLine:2 End:0"},
      {"a\n\n\n", "Word:1 NewLine:1 EmptyLine:1 EmptyLine:1 End:0"},
      {"a\n\r\n", "Word:1 NewLine:1 EmptyLine:2 End:0"},
      // A CR without an LF after it is a control byte, not a line end.
      {"a\r\r\n", "Word:1 Control:1 NewLine:2 End:0"},
      {"a\rb", "Word:1 Control:1 Word:1 End:0"},
      {"a\r", "Word:1 Control:1 End:0"},
      {std::string("\0\x01\x7f\x80:", 5), "Nul:1 Control:1 Control:1 Symbol:1 Symbol:1 End:0"},
      {"\"a b\"c", "Quoted:5 Word:1 End:0"},
      {"\"\"", "Quoted:2 End:0"},
      // Unclosed, or closed only past a line end or NUL: the quote is a symbol.
      {"\"ab", "Symbol:1 Word:2 End:0"},
      {"\"a\r\nb\"", "Symbol:1 Word:1 NewLine:2 Word:1 Symbol:1 End:0"},
      {"\"a\nb\"", "Symbol:1 Word:1 NewLine:1 Word:1 Symbol:1 End:0"},
      {std::string("\"a\0b\"", 5), "Symbol:1 Word:1 Nul:1 Word:1 Symbol:1 End:0"},
      {"\"a\rb\"", "Symbol:1 Word:1 Control:1 Word:1 Symbol:1 End:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Kinds(c.in), c.out) << c.in;
}

TEST(Tokenizer, OffsetsAppendAndNextToken) {
  Tokenizer t;
  EXPECT_EQ(t.NextToken(nullptr), nullptr);
  ASSERT_EQ(t.Tokenize("GET /", 5), 0);
  ASSERT_EQ(t.GetCount(), 4);
  EXPECT_EQ(t.GetToken(2)->offset, 4);
  EXPECT_EQ(t.GetToken(3)->offset, 5);
  EXPECT_EQ(t.NextToken(t.GetToken(3)), nullptr);  // after TokenEnd
  // A second call appends; nothing of the first is removed.
  ASSERT_EQ(t.Tokenize("x", 1), 0);
  EXPECT_EQ(t.GetCount(), 6);
  EXPECT_EQ(t.NextToken(t.GetToken(3)), nullptr);
  // Growth beyond the first 1024 bytes of records keeps every token.
  Tokenizer many;
  std::string s;
  for (int i = 0; i < 500; ++i) s += "a ";
  ASSERT_EQ(many.Tokenize(s.data(), static_cast<int>(s.size())), 0);
  ASSERT_EQ(many.GetCount(), 1001);
  EXPECT_EQ(many.GetToken(999)->offset, 999);
  EXPECT_EQ(many.GetToken(999)->kind, TokenWhitespace);
}

}  // namespace
