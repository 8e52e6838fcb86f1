/*
 * Manages the codecs of four static filters, an encoder and a decoder for each of two ids. Both
 * ends of an id take the same configuration, so that what one codes the other can decode. Decoders
 * also enter and leave the tunnel reader's registry, but a reset touches only their codecs.
 */
#include "mail/mail_codecs.h"

#include "codec/codec_configs.h"
#include "tunnel/tunnel_read_stream.h"

// Built unconfigured and without streams; destroyed at exit in reverse order.
CompressWriteStream gTunnelEncoder1(nullptr, nullptr);
CompressWriteStream gTunnelEncoder2(nullptr, nullptr);
DecompressReadStream gTunnelDecoder1(nullptr, nullptr);
DecompressReadStream gTunnelDecoder2(nullptr, nullptr);

bool ConfigureMailEncoders() {
  bool ok = true;
  // The call stands before "&& ok", so a failure here still lets id 2 be configured.
  if (!gTunnelEncoder1.IsConfigured()) ok = gTunnelEncoder1.Configure(&kMailHeaderCodecConfig) && ok;
  if (!gTunnelEncoder2.IsConfigured()) ok = gTunnelEncoder2.Configure(&kMailTextCodecConfig) && ok;
  return ok;
}

void ReleaseMailEncoders() {
  gTunnelEncoder1.ReleaseCodec();
  gTunnelEncoder2.ReleaseCodec();
}

bool ResetMailEncoders() {
  // Configuring skips a configured filter, so without this release the old codec state would carry
  // over.
  ReleaseMailEncoders();
  return ConfigureMailEncoders();
}

namespace {

bool ConfigureDecoders() {
  bool ok = true;
  if (!gTunnelDecoder1.IsConfigured()) ok = gTunnelDecoder1.Configure(&kMailHeaderCodecConfig) && ok;
  if (!gTunnelDecoder2.IsConfigured()) ok = gTunnelDecoder2.Configure(&kMailTextCodecConfig) && ok;
  return ok;
}

// Takes our decoder of id out of the registry; another module's stays.
void Unregister(DecompressReadStream* decoder, uint32_t id) {
  LayeredReadStream* d = TunnelReadStream::UnregisterCdsStream(id);
  // Removal is the only lookup used here, so a foreign decoder is put back after it.
  if (d != nullptr && d != decoder) TunnelReadStream::RegisterCdsStream(d, id);
}

}  // namespace

bool ConfigureMailDecoders() {
  // A failure does not stop the registration below; ReleaseMailDecoders undoes both.
  bool ok = ConfigureDecoders();
  // A decoder already registered under its id stays so.
  TunnelReadStream::RegisterCdsStream(&gTunnelDecoder1, 1);
  TunnelReadStream::RegisterCdsStream(&gTunnelDecoder2, 2);
  return ok;
}

void ReleaseMailDecoders() {
  // Unregistered first, so the registry never refers to a decoder whose codec is gone.
  Unregister(&gTunnelDecoder1, 1);
  gTunnelDecoder1.ReleaseCodec();
  Unregister(&gTunnelDecoder2, 2);
  gTunnelDecoder2.ReleaseCodec();
}

bool ResetMailDecoders() {
  // ReleaseMailDecoders would also unregister, and ConfigureDecoders does not register again.
  gTunnelDecoder1.ReleaseCodec();
  gTunnelDecoder2.ReleaseCodec();
  return ConfigureDecoders();
}
