/*
 * Checks the hasher against fixed digests, and checks that feeding data in uneven pieces,
 * finishing twice, moving a hasher and hashing on several threads each give the same digest as a
 * one-shot hash.
 */
#include "support/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(support::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(support::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks of padding.
  EXPECT_EQ(support::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, IncrementalUpdatesMatchOneShot) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 31));
  support::Sha256 hasher;
  // Uneven pieces, an empty one among them.
  std::size_t pos = 0;
  // The pieces add up to 4289 bytes (0 + 1 + 63 + 64 + 65 + 4096), so some piece edges fall on a
  // 64-byte block edge and some inside a block; the rest of the data goes in as one final piece.
  for (std::size_t piece : {0UL, 1UL, 63UL, 64UL, 65UL, 4096UL}) {
    hasher.update(data.data() + pos, piece);
    pos += piece;
  }
  hasher.update(std::string_view(data).substr(pos));
  EXPECT_EQ(hasher.finish_hex(), support::sha256_hex(data));
}

TEST(Sha256, FinishStartsOver) {
  support::Sha256 hasher;
  hasher.update("abc");
  const auto first = hasher.finish();
  hasher.update("abc");
  // finish() leaves the hasher empty, so the same input hashes alike again, and a finish with
  // nothing fed gives the empty-input digest.
  EXPECT_EQ(hasher.finish(), first);
  EXPECT_EQ(hasher.finish_hex(), support::sha256_hex(""));
}

TEST(Sha256, MovedHasherKeepsItsState) {
  support::Sha256 hasher;
  hasher.update("ab");
  support::Sha256 moved(std::move(hasher));
  moved.update("c");
  EXPECT_EQ(moved.finish_hex(), support::sha256_hex("abc"));
}

TEST(Sha256, HashersOnManyThreads) {
  const std::string expected = support::sha256_hex("thread");
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&result] { result = support::sha256_hex("thread"); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
