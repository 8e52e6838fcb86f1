// The qfcache program, run as a person runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/cache/cache_test_util.h"

namespace {

const std::string kTool = QF_BINARY_DIR "/tools/qfcache";

struct ToolRun {
  int status;
  std::string out;
};

ToolRun Tool(const std::string& args) {
  ToolRun r{-1, ""};
  FILE* p = popen((kTool + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class QfcacheTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "qfcache is not built";
  }
  TempDir dir;
};

TEST_F(QfcacheTool, CreateStoreLookupDumpAndVerify) {
  const std::string db = dir.Path("db");
  EXPECT_EQ(Tool("create " + db).status, 0);
  EXPECT_EQ(ReadAll(db).size(), 4194441u);
  EXPECT_EQ(Tool("create " + db).status, 1);  // an existing file is left alone
  EXPECT_EQ(Tool("verify " + db).status, 0);

  ToolRun path = Tool("path 'http://Host/dir/index.htm?q=1'");
  EXPECT_EQ(path.status, 0);
  EXPECT_EQ(path.out, "http__/Host_80/dir/index.html\nHost_80/html/99469/701549383\n");
  EXPECT_EQ(Tool("path '://x'").status, 1);

  WriteAll(dir.Path("body"), {'a', 'b', 'c'});
  EXPECT_EQ(Tool("store " + db + " 'http://Host/dir/index.htm' " + dir.Path("body")).status, 0);
  struct {
    const char* url;
    int status;
    const char* out;
  } lookups[] = {
      {"http://Host/dir/index.htm", 0, "Host_80/html/99469/701549383/3403398717\t3\n"},
      {"http://Host/dir/other.html", 0, "Host_80/html/99469/701549383/3403398717\t3\n"},
      {"http://Host/dir/x.gif", 1, ""},
      {"http://Other/dir/index.htm", 1, ""},
  };
  for (const auto& l : lookups) {
    ToolRun r = Tool("lookup " + db + " '" + std::string(l.url) + "'");
    EXPECT_EQ(r.status, l.status) << l.url;
    EXPECT_EQ(r.out, l.out) << l.url;
  }
  ToolRun dump = Tool("dump " + db);
  EXPECT_EQ(dump.status, 0);
  EXPECT_NE(dump.out.find("cursor 341\n"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("286\t0xF0\t3403398717\t3403398717\t235\t0\t0\t0\t3\t"),
            std::string::npos)
      << dump.out;
  EXPECT_EQ(CheckFileLayout(db), "");
  EXPECT_EQ(Tool("verify " + db).status, 0);
}

TEST_F(QfcacheTool, VerifyGivesTheReason) {
  EXPECT_EQ(Tool("verify " + dir.Path("missing")).status, 1);
  WriteAll(dir.Path("short"), std::vector<unsigned char>(100, 0));
  ToolRun r = Tool("verify " + dir.Path("short"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("result 2"), std::string::npos) << r.out;
  EXPECT_EQ(Tool("dump " + dir.Path("short")).status, 1);
  EXPECT_EQ(Tool("bogus x").status, 2);
}

}  // namespace
