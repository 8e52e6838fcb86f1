// TunnelReadStream: splits the packets arriving on the one tunnel connection
// among their streams, and the coded-stream registry whose decoders it runs
// over coded packets.
//
// Every reader reads straight from the tunnel connection through its own
// source (a ConnectionReadStream, owned). All readers share one parser state:
// the master (stream id 0xFFFFFFFF) reads packet headers, control payloads
// and the coded-stream id of coded packets; the reader of the session that a
// data or coded packet belongs to reads that packet's payload itself. The
// state tells the tunnel handler whose turn it is:
//
//   state 0 header     master only; a complete packet with payload length 0
//                      (including an empty data packet) is stepped over and
//                      reading goes on with the next header in the same call;
//                      a broken header (IsValidTunnelHeader false) stops the
//                      reader in state 0 with the 8 header bytes at the end of
//                      dest, and every later call reads nothing until Reset.
//   state 1 control    master only: the control payload is appended to dest,
//                      so the handler finds the whole packet (header and
//                      payload length) there and can check its size.
//   state 2 data       the owning session's reader (or the master, which takes
//                      data of any stream): one call reads one run of one
//                      packet's payload and never the next header.
//   state 3 coded id   master only: the 4-byte coded-stream id; the master
//                      stops after it with header and id (12 bytes) in dest.
//   state 4 coded data the owning session's reader (or the master): the
//                      decoder registered for the id reads the rest of the
//                      packet's codec data (not limited by max) and appends
//                      what it decodes; an unregistered id drops the bytes.
//                      A coded packet without codec data still runs its
//                      decoder once (end of block) with nothing to read.
//
// The tunnel is never asked for 0 bytes (a socket read of 0 looks like the
// peer's close), so Read with max <= 0 reads nothing and returns true.
//
// Ownership: the reader owns its source; the registry never owns a decoder.
#ifndef QF_TUNNEL_TUNNEL_READ_STREAM_H
#define QF_TUNNEL_TUNNEL_READ_STREAM_H

#include <cstdint>

#include "core/hash_table.h"
#include "core/stream.h"

class Buffer;

// Configuration of a tunnel reader or writer: the master pair uses
// {0xFFFFFFFF, true}, a session's pair {its stream id, false}.
struct TunnelStreamConfig {
  uint32_t streamId;
  bool master;
};

enum TunnelReadState {
  kTunnelReadHeader = 0,
  kTunnelReadControl = 1,
  kTunnelReadData = 2,
  kTunnelReadCodedId = 3,
  kTunnelReadCodedData = 4,
};

// Decoders by coded-stream id; refers to them, never deletes one, and lets
// go of what is still registered at exit. A static object itself: register
// from start-up, not from another file's static initialiser.
extern HashTable<LayeredReadStream> gCdsStreams;

class TunnelReadStream : public LayeredReadStream {
 public:
  TunnelReadStream(ReadStream* source, const TunnelStreamConfig* config);
  ~TunnelReadStream() override;

  // Runs the shared parser. *count (when count is not NULL) = tunnel bytes
  // this call consumed (0 for dropped codec data of an unregistered id).
  // Returns the result of the last source read: false once the tunnel
  // connection has ended; true when nothing was read.
  bool Read(Buffer* dest, int max, int* count) override;

  // The shared parser state, for the tunnel handler.
  static void Reset();
  static int GetState();
  static void SetState(int state);
  static uint32_t GetPacketId();        // stream id of the data/coded packet
  static uint32_t GetCodedStreamId();   // coded-stream id of the coded packet
  static int GetDataRemaining();        // payload bytes still to come

  // False for a NULL decoder or an id that already has one.
  static bool RegisterCdsStream(LayeredReadStream* decoder, uint32_t cdsId);
  // Removes the entry and hands its decoder back undeleted; NULL when absent.
  static LayeredReadStream* UnregisterCdsStream(uint32_t cdsId);

  uint32_t GetStreamId() const { return streamId_; }
  bool IsMaster() const { return master_; }

 private:
  int ReadHeader(Buffer* dest, int* max, bool* ok, bool* more);
  int ReadCodedData(Buffer* dest, int max, bool* ok);

  uint32_t streamId_;
  bool master_;
};

#endif  // QF_TUNNEL_TUNNEL_READ_STREAM_H
