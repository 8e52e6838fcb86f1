#include "cache/url_mapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cache/cache_memory.h"
#include "cache/crc32.h"
#include "cache/string_builders.h"

namespace {

// "" stands for no path.
std::string CachePath(const std::string& url) {
  char* c = UrlToCachePath(url.data(), static_cast<int>(url.size()));
  if (c == nullptr) return "";
  std::string s(c);
  CacheFree(c);
  return s;
}

std::string HashedPath(const std::string& url) {
  char* h = UrlToHashedPath(url.data(), static_cast<int>(url.size()));
  if (h == nullptr) return "";
  std::string s(h, CacheStringLength(h));
  CacheFreeString(h);
  return s;
}

struct PathCase {
  const char* url;
  const char* cachePath;
  const char* hashedPath;  // nullptr: not checked
};

TEST(UrlToCachePath, MapsUrlsToNormalisedPaths) {
  const PathCase cases[] = {
      {"http://Host/dir/index.htm?q=1", "http__/Host_80/dir/index.html",
       "Host_80/html/99469/701549383"},
      {"http://Host:8080/a/./b/../c", "http__/Host_8080/a/c.html", "Host_8080/html/97/2879981142"},
      {"http://Host/images/logo.gif", "http__/Host_80/images/logo.gif",
       "Host_80/gif/3109716600/2026402049"},
      {"http://Host", "http__/Host_80/vq_default_page.html", nullptr},
      {"https://Host/", "https__/Host_443/vq_default_page.html", nullptr},
      {"http://Host:80/x", "http__/Host_80/x.html", nullptr},
      {"http://Host/a%41b/", "http__/Host_80/aAb/vq_default_page.html", nullptr},
      {"ftp://user@Files/pub/x%2Fy.tar.gz", "ftp__/Files_21/pub/x%2Fy.tar.gz", nullptr},
      {"HTTP://Host/x", "HTTP__/Host/x.html", nullptr},
      {"http://Host/x", "http__/Host_80/x.html", nullptr},
      {"http://Host:/x.jpg", "http__/Host_/x.jpg", nullptr},
      {"http://Host/file.", "http__/Host_80/file..html", nullptr},
      {"http://Host/page.HTM", "http__/Host_80/page.HTM", nullptr},
      {"http://Host/%u0041.txt", "http__/Host_80/A.txt", nullptr},
      {"http://Host/a;b/c.gif#top", "http__/Host_80/a.html", nullptr},
      // Dot segments, plain and escaped.
      {"http://Host/a/../../b", "http__/Host_80/b.html", nullptr},
      {"http://Host/a/..", "http__/Host_80/vq_default_page.html", nullptr},
      {"http://Host/a/.", "http__/Host_80/a/vq_default_page.html", nullptr},
      {"http://Host/a/%2e%2e/b.txt", "http__/Host_80/b.txt", nullptr},
      {"http://Host/a/%u002e/b.txt", "http__/Host_80/a/b.txt", nullptr},
      {"http://Host/.x/x.", "http__/Host_80/.x/x..html", nullptr},
      {"http://Host/a//b", "http__/Host_80/a/b.html", nullptr},
      // Decoded separators and NULs never split or end a segment.
      {"http://Host/a%u002Fb.txt", "http__/Host_80/a%2Fb.txt", nullptr},
      {"http://Host/a%00b.txt", "http__/Host_80/a%00b.txt", nullptr},
      {"http://Host/100%%.txt", "http__/Host_80/100%.txt", nullptr},
      {"http://Host/a%4", "http__/Host_80/a%4.html", nullptr},
      {"http://Host/a%zz.txt", "http__/Host_80/a%zz.txt", nullptr},
      // Other schemes and their default ports.
      {"gopher://h/x.txt", "gopher__/h_70/x.txt", nullptr},
      {"nntp://h/x.txt", "nntp__/h_119/x.txt", nullptr},
      {"telnet://h/x.txt", "telnet__/h_23/x.txt", nullptr},
      {"wais://h/x.txt", "wais__/h_210/x.txt", nullptr},
      {"prospero://h/x.txt", "prospero__/h_1525/x.txt", nullptr},
      {"foo://h/x.txt", "foo__/h/x.txt", nullptr},
      // No scheme, scheme at position 0, empty host.
      {"://x", "", nullptr},
      {"http://:80/x", "", nullptr},
      {"http:///x", "", nullptr},
      {"Host/x", "", nullptr},
      {"http?://Host/x", "", nullptr},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(CachePath(c.url), c.cachePath) << c.url;
    if (c.hashedPath != nullptr) {
      EXPECT_EQ(HashedPath(c.url), c.hashedPath) << c.url;
    }
    if (*c.cachePath == '\0') {
      EXPECT_EQ(HashedPath(c.url), "") << c.url;
    }
  }
}

// A user name and password never reach a record name or a server key.
TEST(UrlToCachePath, DropsUserInformation) {
  const PathCase cases[] = {
      {"http://user:secret@Host/x.gif", "http__/Host_80/x.gif", "Host_80/gif/"},
      {"http://user:se@cret@Host:81/x.gif", "http__/Host_81/x.gif", "Host_81/gif/"},
      {"http://@Host/x.gif", "http__/Host_80/x.gif", "Host_80/gif/"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(CachePath(c.url), c.cachePath) << c.url;
    std::string h = HashedPath(c.url);
    EXPECT_EQ(h.rfind(c.hashedPath, 0), 0u) << h;
    EXPECT_EQ(h.find("secret"), std::string::npos);
  }
  EXPECT_EQ(CachePath("http://user:pw@/x"), "");
}

// A NUL before the path would cut the returned text short: no path at all.
TEST(UrlToCachePath, RefusesNulBeforeThePath) {
  const std::string withNul[] = {std::string("HT\0TP://Host/x", 14),
                                 std::string("http://Ho\0st/x", 15),
                                 std::string("http://Host:8\00/x", 17)};
  for (const std::string& u : withNul) {
    EXPECT_EQ(CachePath(u), "");
    EXPECT_EQ(HashedPath(u), "");
  }
  EXPECT_EQ(CachePath(std::string("http://Host/a\0b.txt", 19)), "http__/Host_80/a%00b.txt");
  // Raw NULs triple in size; the output must make room for them.
  std::string nuls = "http://Host/" + std::string(40, '\0');
  EXPECT_EQ(CachePath(nuls), "http__/Host_80/" + [] {
    std::string s;
    for (int i = 0; i < 40; i++) s += "%00";
    return s;
  }() + ".html");
}

TEST(UrlToCachePath, HonoursTheGivenLength) {
  const char url[] = "http://Host/a.gif/more";
  char* c = UrlToCachePath(url, 17);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, "http__/Host_80/a.gif");
  CacheFree(c);
}

TEST(DefaultPortSuffix, ComparesExactCaseAndLength) {
  struct {
    const char* scheme;
    const char* suffix;
  } cases[] = {{"http", "_80"},  {"ftp", "_21"},     {"https", "_443"},       {"gopher", "_70"},
               {"nntp", "_119"}, {"telnet", "_23"},  {"wais", "_210"},        {"prospero", "_1525"},
               {"HTTP", ""},     {"htt", ""},        {"httpss", ""},          {"", ""}};
  for (const auto& c : cases) {
    char dst[16] = {0};
    int n = DefaultPortSuffix(dst, c.scheme, static_cast<int>(strlen(c.scheme)));
    EXPECT_EQ(std::string(dst, n), c.suffix) << c.scheme;
  }
}

TEST(DecodeUrlSegment, DecodesOnlyEscapesInsideTheSegment) {
  struct {
    const char* in;
    int len;
    const char* out;
  } cases[] = {{"a%41", 4, "aA"}, {"a%4", 3, "a%4"}, {"a%41", 3, "a%4"}, {"%u0041", 6, "A"},
               {"%u004", 5, "%u004"}, {"%%41", 4, "%41"}, {"%2f", 3, "%2F"}, {"%u0000", 6, "%00"}};
  for (const auto& c : cases) {
    char* out = nullptr;
    int outLen = -1;
    DecodeUrlSegment(c.in, c.len, &out, &outLen);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, outLen), c.out) << c.in;
    EXPECT_EQ(out[outLen], '\0');
    CacheFree(out);
  }
}

TEST(Crc32, MatchesCheckValuesWithoutFinalComplement) {
  EXPECT_EQ(Crc32("abc", 3), 0xCADBBE3Du);
  EXPECT_EQ(Crc32("123456789", 9), 0x340BC6D9u);
  EXPECT_EQ(Crc32("123456789", 9), 873187033u);
  EXPECT_EQ(~Crc32("123456789", 9), 0xCBF43926u);  // the usual check value
  EXPECT_EQ(Crc32("", 0), 0xFFFFFFFFu);
  EXPECT_EQ(Crc32Update(0x1234u, nullptr, 5), 0x1234u);
  EXPECT_EQ(Crc32Update(0x1234u, "abc", 0), 0x1234u);
  EXPECT_EQ(Crc32Update(Crc32("a", 1), "bc", 2), Crc32("abc", 3));
  uint32_t d = Crc32Digits("abc", 3);
  const uint32_t c = 0xCADBBE3Du;
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ((d >> (8 * i)) & 0xFF, '0' + ((c >> (8 * i)) & 0xFF) % 10) << i;
  }
}

TEST(StringBuilders, GrowAndKeepTheirBytes) {
  StringBuilder sb(2);
  EXPECT_TRUE(sb.Append("abc", 3));
  EXPECT_TRUE(sb.Append("defgh", 5));
  char* s = sb.CopyOut();
  EXPECT_STREQ(s, "abcdefgh");
  EXPECT_EQ(CacheStringLength(s), 8u);
  CacheFreeString(s);

  PrependBuffer pb(4);
  pb.Prepend("c", 1);
  pb.Prepend("/", 1);
  pb.Prepend("ab", 2);
  char* t = pb.ToString();
  EXPECT_STREQ(t, "ab/c");
  CacheFreeString(t);
  EXPECT_EQ(pb.GetCapacity(), 4);
  pb.Prepend("xyz", 3);  // larger than the free room: capacity + 2n
  EXPECT_EQ(pb.GetCapacity(), 10);
  t = pb.ToString();
  EXPECT_STREQ(t, "xyzab/c");
  CacheFreeString(t);
}

}  // namespace
