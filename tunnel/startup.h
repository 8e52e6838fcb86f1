// Start-up and module glue: what main does once the command line has passed
// its checks, and the calls that start, stop and reset the process-wide
// modules.
//
//   StartProxyModules(q)  false (nothing done) when already started or q is
//                         NULL; else scratch stack, global pool, string
//                         allocator, HTTP codecs, mail codecs, then
//                         gImageQuality = q; true
//   StopProxyModules()    false when not started; else the reverse, and
//                         gImageQuality = NULL; true
//   ResetProxyCodecs()    false when not started; else fresh models for every
//                         coded-stream id; true. Installed as the tunnel
//                         handler's reset hook (every tunnel connect).
//   OpenOrCreateCacheDatabase(name, KiB)
//                         opens the database; a missing or corrupt file is
//                         replaced by a new one of KiB * 1024 bytes of record
//                         space and opened again. False when it could not be
//                         created or the new file does not open.
//   CloseCacheDatabaseFile()  closes the process's database.
//
//   RunProxy(commandLine) the start-up sequence and the endless handler
//                         loop. Returns only on a start-up failure, with the
//                         exit status (kExitStartupFailed); an unopenable log
//                         file ends the process with status 255.
#ifndef QF_TUNNEL_STARTUP_H
#define QF_TUNNEL_STARTUP_H

struct CommandLine;

bool StartProxyModules(int* imageQuality);
bool StopProxyModules();
bool ResetProxyCodecs();
bool OpenOrCreateCacheDatabase(const char* fileName, int sizeKiB);
void CloseCacheDatabaseFile();

int RunProxy(CommandLine* commandLine);

#endif  // QF_TUNNEL_STARTUP_H
