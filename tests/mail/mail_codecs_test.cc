// The mail codec instances: configuration, registration with the tunnel
// reader, release and reset.
#include "mail/mail_codecs.h"

#include <gtest/gtest.h>

#include "core/pool_allocator.h"
#include "tunnel/tunnel_read_stream.h"

namespace {

// The codecs and their registrations are process-wide globals, so each test releases both sets to
// keep its state from reaching the next one.
class MailCodecsTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateGlobalPool(); }
  void TearDown() override {
    ReleaseMailDecoders();
    ReleaseMailEncoders();
  }
};

TEST_F(MailCodecsTest, DecodersAreRegisteredUnderTheirIdsAndHandedBack) {
  ASSERT_TRUE(ConfigureMailDecoders());
  EXPECT_TRUE(gTunnelDecoder1.IsConfigured());
  EXPECT_TRUE(gTunnelDecoder2.IsConfigured());
  EXPECT_EQ(gTunnelDecoder1.resetThreshold, 200);
  EXPECT_EQ(gTunnelDecoder2.resetThreshold, 100);
  // Configuring again keeps the one registration per id.
  ASSERT_TRUE(ConfigureMailDecoders());
  // The first call hands back the decoder and the second finds nothing, so configuring twice left
  // a single entry. The decoder is then registered again for the checks that follow.
  EXPECT_EQ(TunnelReadStream::UnregisterCdsStream(1), &gTunnelDecoder1);
  EXPECT_EQ(TunnelReadStream::UnregisterCdsStream(1), nullptr);
  EXPECT_TRUE(TunnelReadStream::RegisterCdsStream(&gTunnelDecoder1, 1));

  // A reset rebuilds the models and leaves the registrations alone.
  ASSERT_TRUE(ResetMailDecoders());
  EXPECT_TRUE(gTunnelDecoder1.IsConfigured());
  // Registering under an id already in use is refused, so false proves that the entry survived the
  // reset.
  EXPECT_FALSE(TunnelReadStream::RegisterCdsStream(&gTunnelDecoder2, 2)) << "still registered";

  ReleaseMailDecoders();
  EXPECT_FALSE(gTunnelDecoder1.IsConfigured());
  EXPECT_FALSE(gTunnelDecoder2.IsConfigured());
  // Release also removes the registrations, so the tunnel reader is left with no pointer to an
  // unconfigured decoder.
  EXPECT_EQ(TunnelReadStream::UnregisterCdsStream(1), nullptr);
  EXPECT_EQ(TunnelReadStream::UnregisterCdsStream(2), nullptr);
}

TEST_F(MailCodecsTest, EncodersConfigureReleaseAndReset) {
  ASSERT_TRUE(ConfigureMailEncoders());
  EXPECT_TRUE(gTunnelEncoder1.IsConfigured());
  EXPECT_TRUE(gTunnelEncoder2.IsConfigured());
  EXPECT_EQ(gTunnelEncoder1.resetThreshold, 200);
  EXPECT_EQ(gTunnelEncoder2.resetThreshold, 100);
  EXPECT_NE(gTunnelEncoder1.pool, gPool) << "a private pool per coded stream";
  EXPECT_EQ(gTunnelEncoder1.GetInner(), nullptr) << "no chain owns an encoder";
  ReleaseMailEncoders();
  EXPECT_FALSE(gTunnelEncoder1.IsConfigured());
  EXPECT_FALSE(gTunnelEncoder2.IsConfigured());
  // Reset works straight after a release too: it configures the encoders again without a separate
  // configure call.
  ASSERT_TRUE(ResetMailEncoders());
  EXPECT_TRUE(gTunnelEncoder1.IsConfigured());
  EXPECT_TRUE(gTunnelEncoder2.IsConfigured());
}

// A third party's decoder under id 1 is not taken over.
TEST_F(MailCodecsTest, AnotherDecoderUnderTheIdStays) {
  // A local object, so it has to be unregistered before the test returns; the
  // UnregisterCdsStream(1) check below does that as well.
  DecompressReadStream other(nullptr, nullptr);
  ASSERT_TRUE(TunnelReadStream::RegisterCdsStream(&other, 1));
  // Succeeds although id 1 is taken; only id 2 gets one of the mail decoders.
  ASSERT_TRUE(ConfigureMailDecoders());
  ReleaseMailDecoders();
  EXPECT_EQ(TunnelReadStream::UnregisterCdsStream(1), &other);
  EXPECT_EQ(TunnelReadStream::UnregisterCdsStream(2), nullptr);
}

}  // namespace
