/*
 * Checks the one-shot digest functions and the streaming hasher classes against fixed hex digests.
 * String and byte-vector inputs must give the same digest, and calls to update can be chained and
 * may split the input at any point. digest can be read mid-stream without ending the hash. Copying
 * a hasher gives an independent state that can go on separately.
 */
#include "utils/hash.h"

#include <string>

#include <gtest/gtest.h>

#include "utils/hex.h"

namespace vorn::utils {
namespace {

// Digests from Python's hashlib.
TEST(Hash, OneShotDigestsMatchKnownValues) {
  EXPECT_EQ(hex_encode(sha384("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(hex_encode(sha384("")),
            "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b");
  EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex_encode(ripemd160("abc")), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
  EXPECT_EQ(sha384(bytes), sha384("abc"));
  EXPECT_EQ(sha512(bytes), sha512("abc"));
  EXPECT_EQ(ripemd160(bytes), ripemd160("abc"));
  // update returns the hasher, so calls chain; splitting abc into ab and c must not change the
  // digest.
  EXPECT_EQ(Sha512Hasher().update("ab").update("c").digest(), sha512("abc"));
}

TEST(Hash, StreamingHasherMatchesOneShotAndDigestDoesNotFinish) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += "hello world";
  Sha384Hasher hasher;
  hasher.update(std::string_view(data).substr(0, 5));
  // Reading a digest here must leave the state open, because more updates follow.
  const auto partial = hasher.digest();
  EXPECT_EQ(partial, sha384("hello"));
  // The pieces [0,5), [5,1005) and [1005,end) cover the 11000-byte string exactly once, with no
  // gap or overlap.
  hasher.update(std::string_view(data).substr(5, 1000)).update(std::string_view(data).substr(1005));
  EXPECT_EQ(hasher.hexdigest(),
            "cd1dbf2d958baeed88dfdf4261c7a2033a89cc4aeced51f1dee21ffe7f4af226615dfe553babd3a7395084855f9a90f6");

  Sha384Hasher copy = hasher;  // independent from here on
  copy.update("x");
  // The original is unaffected by the x that was added only to the copy.
  EXPECT_EQ(hasher.digest(), sha384(data));
  EXPECT_EQ(copy.digest(), sha384(data + "x"));

  Sha256Hasher small;
  small.update("ab").update("c");
  EXPECT_EQ(small.digest(), sha256("abc"));
}

}  // namespace
}  // namespace vorn::utils
