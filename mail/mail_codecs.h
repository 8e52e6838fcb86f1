// The process-wide codec filters of the mail coded streams:
//   id 1  gTunnelEncoder1, gTunnelDecoder1  commands, headers, structure
//         lines and the end line (model reset every 200 blocks)
//   id 2  gTunnelEncoder2, gTunnelDecoder2  text bodies, preambles and
//         epilogues (reset every 100 blocks)
// They are built unconfigured by static initialisation, configured at module
// start, released at module stop and reset (released and configured again)
// at every tunnel connect.
//
// Ownership: the four objects are static and owned by nobody. An encoder is
// never owned by a chain: a user puts it below itself for one write and
// takes it out again. The decoders are registered with the tunnel reader's
// registry, which refers to them without owning them.
#ifndef QF_MAIL_MAIL_CODECS_H
#define QF_MAIL_MAIL_CODECS_H

#include "codec/compress_write_stream.h"
#include "codec/decompress_read_stream.h"

extern CompressWriteStream gTunnelEncoder1;
extern CompressWriteStream gTunnelEncoder2;
extern DecompressReadStream gTunnelDecoder1;
extern DecompressReadStream gTunnelDecoder2;

// Configures id 1, then id 2. False when memory runs out.
bool ConfigureMailEncoders();
void ReleaseMailEncoders();
bool ResetMailEncoders();
// Configures the decoders and registers them under ids 1 and 2 (a decoder
// already registered stays so). False when memory runs out.
bool ConfigureMailDecoders();
// Unregisters both (handed back, not deleted) and releases their codecs.
void ReleaseMailDecoders();
// Releases and configures both decoders; the registrations stay.
bool ResetMailDecoders();

#endif  // QF_MAIL_MAIL_CODECS_H
