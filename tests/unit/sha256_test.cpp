/*
 * Checks the one-shot SHA-256 helper against fixed digests, then uses it as the reference for
 * BackgroundSha256, which takes its input in pieces.
 */
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include "common/background_hash.hpp"

namespace murvek {
namespace {

TEST(Sha256, KnownDigest) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Every byte counts once and in order, across block boundaries and past the waiting limit.
TEST(BackgroundSha256, SameDigestAsHashingInOnePieceForEveryLengthAndPieceSize) {
  constexpr std::size_t MiB = 1 << 20;
  std::string data(10 * MiB + 7, '\0');
  std::uint32_t x = 1;
  // The top byte of each state is taken because the low bits of such a generator repeat after
  // short periods.
  for (char& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  for (std::size_t length : {std::size_t(0), std::size_t(1), MiB - 1, MiB, MiB + 1, data.size()}) {
    for (std::size_t piece : {std::size_t(1) << 14, std::size_t(333'333), 3 * MiB}) {
      if (length > 2 * MiB && piece < 300'000) continue;  // the long case once is enough
      SCOPED_TRACE(testing::Message() << length << " bytes in pieces of " << piece);
      const std::string_view bytes(data.data(), length);
      BackgroundSha256 hash;
      // Length zero never calls update(), so the digest of an unfed hash is checked too; substr()
      // clips the last piece.
      for (std::size_t at = 0; at < length; at += piece) hash.update(bytes.substr(at, piece));
      EXPECT_EQ(hash.hex_digest(), sha256_hex(bytes));
    }
  }
}

// 5 MiB go in and hex_digest() is never called, so the destructor has to return by itself for the
// test to end.
TEST(BackgroundSha256, AnAbandonedHashEndsItsThread) {
  BackgroundSha256 hash;
  hash.update(std::string(5 << 20, 'x'));
}

}  // namespace
}  // namespace murvek
