// The process-wide codec instances of coded-stream id 0: the HTTP request
// headers of every session form one coded stream towards the tunnel server,
// and the server's coded packets of id 0 one coded stream back.
//
//   gTunnelEncoder0  CompressWriteStream with no lower stream of its own; a
//                    session's BufferedEncodeWriteStream links it under
//                    itself for the one write that codes a header
//   gTunnelDecoder0  DecompressReadStream registered with the tunnel reader
//                    under id 0; the reader runs it over each coded packet
//
// Both are built (unconfigured) before main runs and destroyed after it,
// decoder first. Configuration: kHttpTunnelCodecConfig.
//
// Status contract of the glue (called by the module start-up and shut-down
// and at every tunnel connect):
//   ConfigureHttpCodecs  configures both, registers the decoder under id 0;
//                        false when a codec cannot be configured or id 0 is
//                        taken by another decoder
//   ReleaseHttpCodecs    takes id 0 out of the registry (the decoder is not
//                        deleted), releases both models
//   ResetHttpCodecs      releases and configures both again with fresh
//                        models; the registration stays; false when a
//                        codec cannot be configured
#ifndef QF_HTTP_HTTP_CODECS_H
#define QF_HTTP_HTTP_CODECS_H

class CompressWriteStream;
class DecompressReadStream;

extern CompressWriteStream* gTunnelEncoder0;
extern DecompressReadStream* gTunnelDecoder0;

bool ConfigureHttpCodecs();
void ReleaseHttpCodecs();
bool ResetHttpCodecs();

#endif  // QF_HTTP_HTTP_CODECS_H
