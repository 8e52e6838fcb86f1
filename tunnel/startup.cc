/*
 * Brings the process up in a fixed order and then runs one tunnel handler after another for as
 * long as the process lives. Logging comes first, then the modules and statistics, the cache
 * database and the listening sockets. A failure in the database or listener steps returns an exit
 * status before any handler exists. The listeners and the tunnel settings live outside the handler
 * loop, so a dropped tunnel costs only its handler. gImageQuality doubles as the flag that tells
 * whether the modules are started.
 */
#include "tunnel/startup.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "cache/cache_database.h"
#include "core/log.h"
#include "core/pool_allocator.h"
#include "core/pool_string.h"
#include "core/scratch_string.h"
#include "core/socket.h"
#include "http/http_codecs.h"
#include "mail/mail_codecs.h"
#include "tunnel/command_line.h"
#include "tunnel/create_proxy.h"
#include "tunnel/traffic_stats.h"
#include "tunnel/tunnel_handler.h"

namespace {

enum { kListenBacklog = 0x7ffffff };

// Replaces a missing or corrupt database file by a new one and opens it.
// Logs what it found; false when the new file cannot be made or opened.
bool ReplaceDatabaseIfNeeded(int openResult, const char* fileName, uint32_t capacity) {
  // An open result of 0 means the database is ready, 1 that the file is missing, and other values
  // that it is corrupt. The last two both lead to a new file.
  if (openResult == 0) return true;
  if (openResult == 1) {
    Log(GetLogger(), kLogNotice, "CmdCx", 285, "Creating new database file \"%s\"", fileName);
  } else {
    Log(GetLogger(), kLogNotice, "CmdCx", 287, "Existing database file \"%s\" is corrupt",
        fileName);
  }
  int created = GetCacheDatabase()->Create(fileName, static_cast<int>(strlen(fileName)),
                                           capacity, 0, 0, 0, 0);
  if (created == 0) {
    CloseCacheDatabase();
    // The new file must open: a database that did not load stores nothing.
    created = OpenCacheDatabase(fileName) == 0 ? 0 : 7;
  }
  // The reopen above turns its failure into a nonzero value, so one test covers both a failed
  // create and a new file that does not load.
  if (created != 0) {
    Log(GetLogger(), kLogError, "CmdCx", 309, "Failed to create the database file \"%s\"",
        fileName);
    return false;
  }
  return true;
}

}  // namespace

// The pointer itself is kept, so the integer must outlive the modules, and later changes to it are
// visible through gImageQuality.
bool StartProxyModules(int* imageQuality) {
  if (gImageQuality != NULL || imageQuality == NULL) return false;
  InitScratchStack();
  CreateGlobalPool();
  InitStringAllocator();
  ConfigureHttpCodecs();
  ConfigureMailDecoders();
  ConfigureMailEncoders();
  gImageQuality = imageQuality;
  return true;
}

// The codecs are released while the scratch stack, pool and string allocator still exist. Clearing
// gImageQuality at the end allows a new start.
bool StopProxyModules() {
  if (gImageQuality == NULL) return false;
  ReleaseHttpCodecs();
  ReleaseMailDecoders();
  ReleaseMailEncoders();
  FreeScratchStack();
  DeleteGlobalPool();
  FreeStringAllocator();
  gImageQuality = NULL;
  return true;
}

bool ResetProxyCodecs() {
  if (gImageQuality == NULL) return false;
  ResetHttpCodecs();
  ResetMailDecoders();
  ResetMailEncoders();
  return true;
}

// The size matters only when a file is created; an existing good file is opened as it is. The
// product is 32 bits wide, so sizeKiB may be at most 4194303. For example, 1024 gives 1048576
// bytes.
bool OpenOrCreateCacheDatabase(const char* fileName, int sizeKiB) {
  if (fileName == NULL || sizeKiB <= 0) return false;
  const int result = OpenCacheDatabase(fileName);
  return ReplaceDatabaseIfNeeded(result, fileName, static_cast<uint32_t>(sizeKiB) * 1024u);
}

void CloseCacheDatabaseFile() { CloseCacheDatabase(); }

int RunProxy(CommandLine* commandLine) {
  // Changes the password in place, so it has to run before the config takes the pointer.
  if (!commandLine->noScramble) ScramblePassword(commandLine->password);
  // Writing to a socket whose peer has gone then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  LogWriter* writer = NULL;
  switch (commandLine->logTarget) {
    case kLogToStdout:
      writer = new LogFileWriter(stdout, commandLine->logSeverity);
      break;
    case kLogToStderr:
      writer = new LogFileWriter(stderr, commandLine->logSeverity);
      break;
    default:
      // Ends the process with status 255 when the file cannot be opened.
      writer = new LogFileWriter(commandLine->logFile, commandLine->logSeverity);
      break;
  }
  GetLogger()->AddWriter(writer);

  Socket::Startup();
  int imageSlider = static_cast<int>(commandLine->imageSlider);
  StartProxyModules(&imageSlider);
  gResetProxyCodecsHook = ResetProxyCodecs;
  CreateTrafficStats();
  GetTrafficStats()->Reset();

  // Declared outside the handler loop, so anything a handler stores through these pointers is
  // still there for the next one.
  char preferredAddress[64] = "";
  uint8_t cookie[16] = {};
  TunnelConfig config;
  memset(&config, 0, sizeof config);
  // The listeners are reused by every later handler, so deleting a handler must not delete them.
  // They stay with this function.
  config.ownsListeners = 0;
  config.remoteHost = commandLine->remoteHost;
  config.preferredAddress = preferredAddress;
  config.remotePort = static_cast<uint16_t>(commandLine->remotePort);
  config.userName = commandLine->username;
  config.password = commandLine->password;
  config.connectAttempts = 0;
  config.openLimit = 0;
  config.openPeriod = 0;
  config.loginTimeout = 0;
  config.keepaliveInterval = 0;
  config.connectAtOnce = 1;
  config.sessionCookie = cookie;

  Socket* httpListener = new Socket();
  Socket* pop3Listener = new Socket();
  Socket* smtpListener = new Socket();
  const auto destroyListeners = [&]() {
    delete httpListener;
    delete pop3Listener;
    delete smtpListener;
  };

  // Comes before the first Listen, so a database failure ends the start-up with no port opened.
  if (!ReplaceDatabaseIfNeeded(OpenCacheDatabase(commandLine->dbFile), commandLine->dbFile,
                               kCacheDefaultCapacity)) {
    DestroyTrafficStats();
    StopProxyModules();
    Socket::Cleanup();
    destroyListeners();
    return kExitStartupFailed;
  }

  // The browser's port is for this machine only.
  if (!httpListener->Listen(static_cast<uint16_t>(commandLine->listenPort), "127.0.0.1", true,
                            kListenBacklog, 1, -1)) {
    fprintf(stderr, "Failed to create HTTP listening socket on port %ld\n",
            commandLine->listenPort);
    destroyListeners();
    return kExitStartupFailed;
  }
  // Ports 110 and 25 are opened only when a mail server is named. If either fails, start-up ends,
  // even though the HTTP port is already listening.
  const bool mail = commandLine->mailServer != NULL;
  if (mail) {
    if (!pop3Listener->Listen(110, "127.0.0.1", true, kListenBacklog, 1, -1)) {
      fprintf(stderr, "Failed to create POP3 listening socket on port 110\n");
      destroyListeners();
      return kExitStartupFailed;
    }
    if (!smtpListener->Listen(25, "127.0.0.1", true, kListenBacklog, 1, -1)) {
      fprintf(stderr, "Failed to create SMTP listening socket on port 25\n");
      destroyListeners();
      return kExitStartupFailed;
    }
  }

  for (;;) {
    TunnelHandler* handler = new TunnelHandler(httpListener, mail ? pop3Listener : NULL,
                                               mail ? smtpListener : NULL, &config);
    if (mail) handler->SetMailHost(commandLine->mailServer);
    // Returns when the tunnel has dropped. The handler is then replaced by a new one, while the
    // listening ports stay open.
    handler->Run();
    Log(GetLogger(), kLogNotice, "CmdCx", 381, "Automatic reconnection after tunnel was dropped");
    delete handler;
  }
}
