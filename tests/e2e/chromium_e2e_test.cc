// A real browser through the proxy: headless Chromium loads a page with a
// style sheet, a script and an image from a Python origin and takes a
// screenshot, whose colours show that every part arrived and rendered.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_env.h"

namespace {

// A 16x16 yellow PNG, written by Python so that the test needs no encoder.
const char kMakeImage[] =
    "import struct,sys,zlib\n"
    "def chunk(k,b): return struct.pack('>I',len(b))+k+b+struct.pack('>I',zlib.crc32(k+b))\n"
    "raw=b''.join(b'\\x00'+b'\\xff\\xff\\x00'*16 for _ in range(16))\n"
    "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',16,16,8,2,0,0,0))"
    "+chunk(b'IDAT',zlib.compress(raw))+chunk(b'IEND',b''))\n";

TEST(ChromiumE2E, PageWithStyleScriptAndImageRendersThroughTheProxy) {
  if (getenv("QF_SANITIZED") != nullptr) {
    GTEST_SKIP() << "browser test skipped in the sanitizer build (QF_SANITIZED)";
  }
  if (RunCommand("command -v chromium >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "chromium is not installed (scripts/packages/e2e.txt)";
  }
  ProxySystem system;
  const std::string site = system.Dir() + "/site";
  ASSERT_EQ(RunCommand("mkdir -p '" + site + "'"), 0);
  std::ofstream(site + "/index.html")
      << "<!doctype html><html><head><link rel=stylesheet href=style.css>"
         "<script src=app.js></script></head><body><div id=box></div>"
         "<img id=pic src=pic.png width=16 height=16></body></html>";
  std::ofstream(site + "/style.css")
      << "body{margin:0;background:#0000c8}#box{width:400px;height:300px;background:#c80000}";
  // Only a loaded image and a run script turn the box green.
  std::ofstream(site + "/app.js")
      << "window.addEventListener('load',function(){var p=document.getElementById('pic');"
         "if(p.complete&&p.naturalWidth==16)"
         "document.getElementById('box').style.background='#00c800';});";
  std::ofstream(system.Dir() + "/make_image.py") << kMakeImage;
  ASSERT_EQ(RunCommand("python3 '" + system.Dir() + "/make_image.py' '" + site + "/pic.png'"), 0);

  const uint16_t originPort = FreePort();
  Program origin;
  ASSERT_TRUE(StartProgram({"/usr/bin/python3", "-m", "http.server", std::to_string(originPort),
                            "--bind", "127.0.0.1", "--directory", site},
                           system.Dir() + "/origin.log", &origin));
  const int probe = ConnectTo(originPort, 5000);
  ASSERT_GE(probe, 0);
  close(probe);
  ASSERT_TRUE(system.StartPeer());
  ASSERT_TRUE(system.StartProxy(system.Dir() + "/qf.db"));

  std::string command =
      "chromium --headless --disable-gpu --no-first-run --disable-background-networking "
      "--disable-component-update --disable-sync --user-data-dir='" +
      system.Dir() + "/profile' --proxy-server=127.0.0.1:" + std::to_string(system.ProxyPort()) +
      " --proxy-bypass-list='<-loopback>' --window-size=800,600 ";
  if (geteuid() == 0) command += "--no-sandbox ";
  const std::string page = "http://127.0.0.1:" + std::to_string(originPort) + "/index.html";
  // Colour counts of a screenshot of the page: green, blue, red, yellow.
  const auto shoot = [&](const std::string& name, int* counts) {
    const std::string shot = system.Dir() + "/" + name + ".png";
    const std::string log = system.Dir() + "/" + name + ".log";
    RunCommand("timeout 90 " + command + "--screenshot='" + shot + "' " + page + " >'" + log +
               "' 2>&1");
    const std::string out = system.Dir() + "/" + name + ".txt";
    if (RunCommand("python3 '" QF_SOURCE_DIR "/tests/e2e/png_colours.py' '" + shot +
                   "' 00c800 0000c8 c80000 ffff00 >'" + out + "'") != 0) {
      return false;
    }
    return sscanf(ReadFile(out).c_str(), "%d %d %d %d", &counts[0], &counts[1], &counts[2],
                  &counts[3]) == 4;
  };
  int c[4] = {};
  ASSERT_TRUE(shoot("shot", c)) << ReadFile(system.Dir() + "/shot.log");
  const int green = c[0], blue = c[1], red = c[2], yellow = c[3];
  EXPECT_GT(green, 100000) << "the script did not run or the image did not load";
  EXPECT_GT(blue, 100000) << "the style sheet did not apply";
  EXPECT_EQ(red, 0);
  EXPECT_GT(yellow, 200) << "the image was not drawn";
  const std::string log = ReadFile(system.Dir() + "/origin.log");
  for (const char* part : {"/index.html", "/style.css", "/app.js", "/pic.png"}) {
    EXPECT_NE(log.find(std::string("GET ") + part), std::string::npos) << part << "\n" << log;
  }
  // The browser went through the proxy: without it the page does not come.
  system.KillProxy();
  int without[4] = {};
  if (shoot("noproxy", without)) {
    EXPECT_EQ(without[0], 0);
  }
  KillProgram(&origin);
}

}  // namespace
