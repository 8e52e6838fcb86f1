// qfcodec: try the phrase codec on your own data.
//
//   qfcodec encode [--config NAME] FILE...
//       codes each FILE as one unit (one final write, so one block) with one
//       encoder, in order, and writes each block to standard output preceded
//       by its length as a 4-byte big-endian number;
//   qfcodec decode [--config NAME]
//       reads that framing from standard input with one decoder and writes
//       the decoded units, concatenated, to standard output; exits 1 when the
//       input does not decode.
//
// NAME: http (coded-stream id 0, the default), mail1 and mail2 (ids 1 and 2)
// or body (request and response bodies), each with its reset rules.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_configs.h"
#include "codec/compress_write_stream.h"
#include "codec/decompress_read_stream.h"
#include "core/buffer.h"
#include "core/pool.h"
#include "core/stream.h"

namespace {

// Collects the bytes of one output unit.
class UnitCollector : public LayeredWriteStream {
 public:
  // The null inner layer makes this the end of the chain: coded bytes stop here and go no further.
  UnitCollector() : LayeredWriteStream(nullptr) {}
  WriteStatus Write(const char* data, int len, bool last, int* written) override {
    return WriteRaw(data, len, last, written);
  }
  // Write comes through here too, so both routes fill the same string. The flag for the last write
  // is ignored, because Encode takes the unit's end from the encoder's status.
  WriteStatus WriteRaw(const char* data, int len, bool, int* written) override {
    if (data != nullptr && len > 0) bytes.append(data, static_cast<size_t>(len));
    *written = len > 0 ? len : 0;
    return kWriteAccepted;
  }
  void BeginPacket() override {}
  void EndPacket() override {}
  // Takes bytes back off the tail, stopping at empty: with 10 bytes held, Retract(3) leaves 7 and
  // Retract(12) leaves none. A negative count changes nothing.
  void Retract(int n) override {
    size_t k = n > 0 ? static_cast<size_t>(n) : 0;
    bytes.resize(bytes.size() > k ? bytes.size() - k : 0);
  }
  std::string bytes;
};

// Serves one coded unit to a decoder.
class UnitSource : public ReadStream {
 public:
  // Borrows the bytes without copying, so the input string in Decode must stay unchanged while the
  // source is in use.
  UnitSource(const char* data, int len) : data_(data), left_(len) {}
  // Hands over at most max bytes and moves on only after the append succeeded. Running out of data
  // is not a failure: it returns true with a count of 0.
  bool Read(Buffer* dest, int max, int* count) override {
    int n = max < left_ ? max : left_;
    *count = 0;
    if (n > 0) {
      if (!dest->Append(data_, n)) return false;
      data_ += n;
      left_ -= n;
      *count = n;
    }
    return true;
  }

 private:
  const char* data_;
  int left_;
};

const CodecConfig* FindConfig(const char* name) {
  if (strcmp(name, "http") == 0) return &kHttpTunnelCodecConfig;
  if (strcmp(name, "mail1") == 0) return &kMailHeaderCodecConfig;
  if (strcmp(name, "mail2") == 0) return &kMailTextCodecConfig;
  if (strcmp(name, "body") == 0) return &kBodyCodecConfig;
  return nullptr;
}

int Usage() {
  fprintf(stderr,
          "usage: qfcodec encode [--config NAME] FILE...\n"
          "       qfcodec decode [--config NAME]\n"
          "NAME: http (default), mail1, mail2, body\n");
  return 2;
}

bool ReadAll(FILE* f, std::string* out) {
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  return !ferror(f);
}

// The element size is 1, so the result is compared in bytes, and an empty write counts as success.
bool WriteAll(const void* p, size_t n) { return fwrite(p, 1, n, stdout) == n; }

// One encoder serves all files, so the order of the arguments matters, and Decode likewise runs a
// single decoder over the blocks in the order written. Blocks already written stay on standard
// output when a later file fails.
int Encode(const CodecConfig* config, const std::vector<const char*>& files) {
  UnitCollector* collector = new UnitCollector();
  CompressWriteStream encoder(collector, config);
  if (!encoder.IsConfigured()) {
    fprintf(stderr, "qfcodec: cannot set up the encoder\n");
    return 1;
  }
  for (const char* path : files) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
      fprintf(stderr, "qfcodec: %s: %s\n", path, strerror(errno));
      return 1;
    }
    std::string data;
    bool ok = ReadAll(f, &data);
    fclose(f);
    // Write takes an int length; a larger size would not survive the cast below.
    if (!ok || data.size() > 0x7FFFFFFFu) {
      fprintf(stderr, "qfcodec: %s: cannot read\n", path);
      return 1;
    }
    // The collector lives as long as the loop, so without this each block would also contain the
    // blocks before it.
    collector->bytes.clear();
    int written = 0;
    WriteStatus status =
        encoder.Write(data.data(), static_cast<int>(data.size()), true, &written);
    // The final write must both finish the unit and take all the input. A partial write is treated
    // as a failure, not retried.
    if (status != kWriteUnitComplete || written != static_cast<int>(data.size())) {
      fprintf(stderr, "qfcodec: %s: the encoder failed\n", path);
      return 1;
    }
    // The prefix gives the coded length, not the file's: a block of 1000 bytes is preceded by 00
    // 00 03 E8.
    uint32_t n = static_cast<uint32_t>(collector->bytes.size());
    unsigned char head[4] = {static_cast<unsigned char>(n >> 24),
                             static_cast<unsigned char>(n >> 16),
                             static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    if (!WriteAll(head, 4) || !WriteAll(collector->bytes.data(), n)) {
      fprintf(stderr, "qfcodec: cannot write the output\n");
      return 1;
    }
  }
  // Output may still sit in the stdio buffer, so a full disk can show up only at this flush.
  return fflush(stdout) == 0 ? 0 : 1;
}

int Decode(const CodecConfig* config) {
  std::string in;
  if (!ReadAll(stdin, &in)) {
    fprintf(stderr, "qfcodec: cannot read standard input\n");
    return 1;
  }
  // Starts without an inner layer; the loop gives it a new source for every unit while the decoder
  // itself carries on.
  DecompressReadStream decoder(nullptr, config);
  if (!decoder.IsConfigured()) {
    fprintf(stderr, "qfcodec: cannot set up the decoder\n");
    return 1;
  }
  Buffer out(65536);
  size_t pos = 0;
  int unit = 0;
  while (pos < in.size()) {
    ++unit;
    if (in.size() - pos < 4) {
      fprintf(stderr, "qfcodec: unit %d: truncated length\n", unit);
      return 1;
    }
    const unsigned char* h = reinterpret_cast<const unsigned char*>(in.data() + pos);
    uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    pos += 4;
    // pos never exceeds in.size(), so the subtraction cannot wrap, whereas pos + n could where
    // size_t is 32 bits. The second test keeps n within the int that UnitSource and Read take.
    if (n > in.size() - pos || n > 0x7FFFFFFFu) {
      fprintf(stderr, "qfcodec: unit %d: truncated block\n", unit);
      return 1;
    }
    UnitSource* source = new UnitSource(in.data() + pos, static_cast<int>(n));
    decoder.InsertLayer(source);
    int count = 0;
    bool ok = decoder.Read(&out, static_cast<int>(n), &count);
    // The source must be detached before it is deleted, or the decoder would be left pointing at
    // freed memory when the next unit is inserted.
    decoder.DetachInner();
    delete source;
    pos += n;
    // count is compared with the coded length n; the decoded length is taken from the buffer
    // afterwards. A block that leaves its unit unfinished or bytes unread is refused.
    if (!ok || decoder.GetStatus() != kWriteUnitComplete || count != static_cast<int>(n)) {
      fprintf(stderr, "qfcodec: unit %d: the input does not decode\n", unit);
      return 1;
    }
    char* p = nullptr;
    int len = 0;
    out.GetReadPtr(&p, &len);
    if (len > 0 && !WriteAll(p, static_cast<size_t>(len))) {
      fprintf(stderr, "qfcodec: cannot write the output\n");
      return 1;
    }
    // Empties the buffer so that the next unit does not write this one's bytes again.
    out.Clear();
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

// --config may stand before, between or after the files, and the last one given wins.
int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const char* mode = argv[1];
  const CodecConfig* config = &kHttpTunnelCodecConfig;
  std::vector<const char*> files;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--config") == 0) {
      if (i + 1 >= argc) return Usage();
      config = FindConfig(argv[++i]);
      if (config == nullptr) {
        fprintf(stderr, "qfcodec: unknown configuration %s\n", argv[i]);
        return Usage();
      }
    } else {
      files.push_back(argv[i]);
    }
  }
  CreateGlobalPool();
  int rc;
  if (strcmp(mode, "encode") == 0) {
    if (files.empty()) return Usage();
    rc = Encode(config, files);
  } else if (strcmp(mode, "decode") == 0) {
    if (!files.empty()) return Usage();
    rc = Decode(config);
  } else {
    return Usage();
  }
  // Encode and Decode have returned by now, so their codec objects and the output Buffer are
  // destroyed before the pool goes.
  DeleteGlobalPool();
  return rc;
}
