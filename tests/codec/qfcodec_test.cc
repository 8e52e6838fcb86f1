// The qfcodec program: encode | decode round trips files under every
// configuration, and corrupt input fails with status 1 and a message.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string kTool = QF_BINARY_DIR "/tools/qfcodec";
const std::string kCorpus = "/work/shared/corpus/";

// A file that cannot be opened gives an empty string and no error, so a missing file does not show
// here.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// Runs a shell command; returns its exit status.
int Shell(const std::string& cmd) {
  // system returns a wait status, not an exit code. A program killed by a signal comes out as -1
  // here or, when the shell reports it, as 128 plus the signal number, so a crash cannot pass for
  // status 0 or 1.
  int rc = system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class QfcodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfcodec_test_XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array and not a
    // string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { Shell("rm -rf " + dir_); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(QfcodecTest, EncodeDecodeRoundTripsUnderEveryConfiguration) {
  // A request-head session, three mail messages and an empty file.
  WriteFile(Path("empty"), "");
  const std::vector<std::string> files = {
      kCorpus + "http-request-heads/hruellan_www.apple.com.txt", kCorpus + "mail/msg_01.txt",
      Path("empty"), kCorpus + "mail/msg_02.txt", kCorpus + "mail/msg_10.txt"};
  std::string list, expected;
  for (const std::string& f : files) {
    // The order of the list is the order of the units. The decoded output has no file boundaries,
    // so the contents are joined in the same sequence; the empty file adds no bytes but still
    // counts as a unit.
    list += " " + f;
    expected += ReadFile(f);
  }
  for (const char* config : {"", " --config http", " --config mail1", " --config mail2",
                             " --config body"}) {
    SCOPED_TRACE(config);
    ASSERT_EQ(Shell(kTool + " encode" + config + list + " > " + Path("coded")), 0);
    ASSERT_EQ(Shell(kTool + " decode" + config + " < " + Path("coded") + " > " + Path("plain")), 0);
    EXPECT_EQ(ReadFile(Path("plain")), expected);
    // Framing: a 4-byte big-endian length before each block, one per file.
    std::string coded = ReadFile(Path("coded"));
    size_t pos = 0, units = 0;
    while (pos + 4 <= coded.size()) {
      const unsigned char* h = reinterpret_cast<const unsigned char*>(coded.data() + pos);
      // Steps over one frame: a length of 00 00 01 02 is 258, so pos moves by 262. Widening to
      // size_t before the shift keeps a high byte of 0x80 or more from overflowing an int.
      pos += 4 + ((size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3]);
      ++units;
    }
    // A last length that runs too far leaves pos past the end, and one to three stray bytes leave
    // it short, so equality shows that the frames fill the output exactly.
    EXPECT_EQ(pos, coded.size());
    EXPECT_EQ(units, files.size());
  }
}

TEST_F(QfcodecTest, CorruptInputFailsWithStatusOne) {
  const std::string head = kCorpus + "mail/msg_02.txt";
  ASSERT_EQ(Shell(kTool + " encode " + head + " " + head + " > " + Path("coded")), 0);
  const std::string coded = ReadFile(Path("coded"));
  ASSERT_GT(coded.size(), 100u);
  const unsigned char* h = reinterpret_cast<const unsigned char*>(coded.data());
  const size_t first = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];

  // Broken framing is always found.
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"stream cut inside a block", coded.substr(0, coded.size() - 10)},
      {"stream cut inside a length", coded.substr(0, 4 + first + 2)},
      {"length beyond the input", std::string("\x7f\xff\xff\xff", 4) + coded.substr(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("bad"), c.input);
    EXPECT_EQ(Shell(kTool + " decode < " + Path("bad") + " > " + Path("out") + " 2> " +
                    Path("err")),
              1);
    EXPECT_NE(ReadFile(Path("err")).find("qfcodec: unit "), std::string::npos);
  }
  // Damaged blocks (the format has no checksum, so not every damage shows)
  // end with status 0 or 1, never with a crash; status 1 names the unit.
  for (size_t cut : {size_t{1}, size_t{2}, first / 3, first / 2, first - 1}) {
    SCOPED_TRACE(cut);
    // Shortens the first block to cut bytes and rewrites its length to match, so the framing stays
    // valid and the damage reaches the block decoder. With first at 300 the cuts are 1, 2, 100,
    // 150 and 299.
    std::string bad = coded.substr(0, 4 + cut);
    bad[0] = static_cast<char>(cut >> 24);
    bad[1] = static_cast<char>(cut >> 16);
    bad[2] = static_cast<char>(cut >> 8);
    bad[3] = static_cast<char>(cut);
    // Starts at the first payload byte and changes offsets 4, 11, 18 and so on, leaving the
    // rewritten length alone.
    for (size_t flip = 4; flip < bad.size(); flip += 7) bad[flip] ^= 0x5A;
    WriteFile(Path("bad"), bad + coded.substr(4 + first));
    int rc = Shell(kTool + " decode < " + Path("bad") + " > " + Path("out") + " 2> " +
                   Path("err"));
    EXPECT_TRUE(rc == 0 || rc == 1) << rc;
    if (rc == 1) {
      EXPECT_NE(ReadFile(Path("err")).find("qfcodec: unit "), std::string::npos);
    }
  }
  EXPECT_NE(Shell(kTool + " encode --config nosuch " + head + " > /dev/null 2>&1"), 0);
  EXPECT_NE(Shell(kTool + " encode /nonexistent/file > /dev/null 2>&1"), 0);
}

}  // namespace
