// The shared tunnel packet parser and the coded-stream registry lookups.
#include "tunnel/tunnel_read_stream.h"

#include <cstring>

#include "core/buffer.h"
#include "core/log.h"
#include "tunnel/tunnel_packet.h"

namespace {

// One parser state for every reader of the process.
struct ParserState {
  int state;
  uint32_t packetId;
  uint32_t cdsId;
  int headerNeeded;      // 8 minus the header bytes already read
  int controlRemaining;  // of a control payload or of the coded-stream id
  int dataRemaining;     // of a data payload or of a coded payload after its id
  // The header and coded-stream id bytes as they arrived, so that parsing
  // does not depend on what the caller did with its buffer in between.
  unsigned char header[kTunnelHeaderSize];
  unsigned char cdsBytes[kTunnelCodedIdSize];
};

ParserState gParser = {0, 0, 0, kTunnelHeaderSize, 0, 0, {}, {}};

int Min(int a, int b) { return a < b ? a : b; }

// Reads up to n bytes from source into dest and copies what arrived into
// save (when not NULL). Returns the byte count (0 when none or at the end).
int ReadInto(ReadStream* source, Buffer* dest, int n, unsigned char* save, bool* ok) {
  // A socket read of 0 bytes would look like the peer's close: never ask.
  if (n <= 0) return 0;
  int before = dest->GetLength();
  int got = 0;
  *ok = source->Read(dest, n, &got);
  if (got <= 0) return 0;
  if (got > n) got = n;  // a source never hands more than asked
  if (save != nullptr) {
    // Copy from the bytes just appended; a plain buffer keeps them contiguous.
    char* p = nullptr;
    int avail = 0;
    dest->GetReadPtrAt(&p, &avail, before);
    if (p != nullptr) std::memcpy(save, p, Min(avail, got));
  }
  return got;
}

// The source a decoder reads from for a coded packet without codec data: it
// still sees the end of its block, but the tunnel is not asked for 0 bytes.
class NothingSource : public ReadStream {
 public:
  bool Read(Buffer*, int, int* count) override {
    if (count != nullptr) *count = 0;
    return true;
  }
};

}  // namespace

TunnelReadStream::TunnelReadStream(ReadStream* source, const TunnelStreamConfig* config)
    : LayeredReadStream(source), streamId_(config->streamId), master_(config->master) {}

TunnelReadStream::~TunnelReadStream() {}

void TunnelReadStream::Reset() {
  gParser.state = kTunnelReadHeader;
  gParser.packetId = 0;
  gParser.cdsId = 0;
  gParser.headerNeeded = kTunnelHeaderSize;
  gParser.controlRemaining = 0;
  gParser.dataRemaining = 0;
}

int TunnelReadStream::GetState() { return gParser.state; }
void TunnelReadStream::SetState(int state) { gParser.state = state; }
uint32_t TunnelReadStream::GetPacketId() { return gParser.packetId; }
uint32_t TunnelReadStream::GetCodedStreamId() { return gParser.cdsId; }
int TunnelReadStream::GetDataRemaining() { return gParser.dataRemaining; }

bool TunnelReadStream::RegisterCdsStream(LayeredReadStream* decoder, uint32_t cdsId) {
  if (decoder == nullptr || gCdsStreams.Find(cdsId) != nullptr) return false;
  return gCdsStreams.Insert(decoder, cdsId);
}

LayeredReadStream* TunnelReadStream::UnregisterCdsStream(uint32_t cdsId) {
  return gCdsStreams.Remove(cdsId);
}

// State 0. Returns the bytes consumed; *more says whether to go on parsing.
int TunnelReadStream::ReadHeader(Buffer* dest, int* max, bool* ok, bool* more) {
  *more = false;
  // A broken header is complete and stays broken until the next Reset:
  // nothing is read past it.
  if (gParser.headerNeeded <= 0) return 0;
  int have = kTunnelHeaderSize - gParser.headerNeeded;
  int got = ReadInto(GetInner(), dest, Min(gParser.headerNeeded, *max), gParser.header + have, ok);
  *max -= got;
  gParser.headerNeeded -= got;
  if (gParser.headerNeeded > 0) return got;  // the next call goes on with it
  if (!IsValidTunnelHeader(gParser.header)) return got;
  gParser.headerNeeded = kTunnelHeaderSize;
  int type = gParser.header[1];
  int length = ReadTunnelU16(gParser.header + 2);
  if (length == 0) {
    // Complete at its header, whatever its type.
    *more = true;
  } else if (type == kTunnelData) {
    gParser.state = kTunnelReadData;
    gParser.packetId = ReadTunnelU32(gParser.header + 4);
    gParser.dataRemaining = length;
  } else if (type == kTunnelCodedData) {
    gParser.state = kTunnelReadCodedId;
    gParser.packetId = ReadTunnelU32(gParser.header + 4);
    gParser.controlRemaining = kTunnelCodedIdSize;
    gParser.dataRemaining = length - kTunnelCodedIdSize;
    *more = true;
  } else {
    gParser.state = kTunnelReadControl;
    gParser.controlRemaining = length;
    *more = true;
  }
  return got;
}

// State 4. Returns the tunnel bytes consumed (as the decoder reports them).
int TunnelReadStream::ReadCodedData(Buffer* dest, int max, bool* ok) {
  int taken = 0;
  LayeredReadStream* decoder = gCdsStreams.Find(gParser.cdsId);
  if (decoder != nullptr) {
    NothingSource nothing;
    ReadStream* source = gParser.dataRemaining > 0 ? GetInner() : &nothing;
    decoder->InsertLayer(source);
    int n = 0;
    *ok = decoder->Read(dest, gParser.dataRemaining, &n);
    decoder->DetachInner();
    if (n < 0) n = 0;
    if (n > gParser.dataRemaining) n = gParser.dataRemaining;
    gParser.dataRemaining -= n;
    taken = n;
  } else {
    Buffer dropped(1024);
    int n = ReadInto(GetInner(), &dropped, Min(gParser.dataRemaining, max), nullptr, ok);
    if (n > 0) {
      Log(GetLogger(), 1, "TunRS", 318, "Received CDS packet with an invalid ID=%u, swallowing %u bytes",
          gParser.cdsId, static_cast<unsigned>(n));
      gParser.dataRemaining -= n;
    }
  }
  if (gParser.dataRemaining <= 0) {
    gParser.dataRemaining = 0;
    gParser.state = kTunnelReadHeader;
  }
  return taken;
}

bool TunnelReadStream::Read(Buffer* dest, int max, int* count) {
  bool ok = true;
  int consumed = 0;
  bool more = true;
  while (more && max > 0) {
    more = false;
    bool mine = master_ || streamId_ == gParser.packetId;
    switch (gParser.state) {
      case kTunnelReadHeader:
        if (!master_) break;
        consumed += ReadHeader(dest, &max, &ok, &more);
        break;
      case kTunnelReadControl: {
        if (!master_) break;
        int got = ReadInto(GetInner(), dest, Min(gParser.controlRemaining, max), nullptr, &ok);
        consumed += got;
        max -= got;
        gParser.controlRemaining -= got;
        if (gParser.controlRemaining == 0) {
          gParser.state = kTunnelReadHeader;
          more = true;
        }
        break;
      }
      case kTunnelReadData: {
        if (!mine) break;
        int got = ReadInto(GetInner(), dest, Min(gParser.dataRemaining, max), nullptr, &ok);
        consumed += got;
        gParser.dataRemaining -= got;
        if (gParser.dataRemaining == 0) gParser.state = kTunnelReadHeader;
        break;  // one run of one packet's data per call
      }
      case kTunnelReadCodedId: {
        if (!master_) break;
        int have = kTunnelCodedIdSize - gParser.controlRemaining;
        int got = ReadInto(GetInner(), dest, Min(gParser.controlRemaining, max),
                           gParser.cdsBytes + have, &ok);
        consumed += got;
        max -= got;
        gParser.controlRemaining -= got;
        if (gParser.controlRemaining == 0) {
          gParser.cdsId = ReadTunnelU32(gParser.cdsBytes);
          gParser.state = kTunnelReadCodedData;
        }
        break;
      }
      case kTunnelReadCodedData:
        if (!mine) break;
        consumed += ReadCodedData(dest, max, &ok);
        break;
      default:
        break;
    }
  }
  if (count != nullptr) *count = consumed;
  return ok;
}
