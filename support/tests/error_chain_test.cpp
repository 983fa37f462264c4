/*
 * Tests ErrorChain, an error that holds a value, a plain message, or a context laid over an
 * earlier chain. is and get see only the outermost value, while find also looks past context
 * layers. display gives the outermost text. debug adds a "Caused by" section listing the inner
 * messages, numbered once there is more than one.
 */
#include "support/error_chain.hpp"

#include <gtest/gtest.h>

#include "support/io_error.hpp"

namespace support {
namespace {

struct Failure {
  int code;
  std::string display() const { return "failure " + std::to_string(code); }
  std::string debug() const { return "Failure(" + std::to_string(code) + ")"; }
};

// Wrapped supplies its own causes list, and a chain holding it with no context hands that list on
// unchanged.
struct Wrapped {
  std::string display() const { return "wrapped"; }
  std::string debug() const { return "Wrapped"; }
  std::vector<std::string> causes() const { return {"inner cause"}; }
};

TEST(ErrorChain, HoldsAValueAndHandsItBack) {
  const ErrorChain chain = ErrorChain::from(Failure{7});
  EXPECT_TRUE(chain.is<Failure>());
  EXPECT_FALSE(chain.is<IoError>());
  ASSERT_NE(chain.get<Failure>(), nullptr);
  EXPECT_EQ(chain.get<Failure>()->code, 7);
  EXPECT_EQ(chain.display(), "failure 7");
  EXPECT_EQ(chain.debug(), "failure 7");

  const ErrorChain io = ErrorChain::from(IoError::bare(IoErrorKind::NotFound));
  EXPECT_EQ(io.display(), "entity not found");
  EXPECT_EQ(io.get<IoError>()->kind(), IoErrorKind::NotFound);
}

TEST(ErrorChain, MessagesContextsAndCauses) {
  const ErrorChain plain = ErrorChain::msg("background task failed");
  EXPECT_EQ(plain.display(), "background task failed");
  EXPECT_FALSE(plain.is<Failure>());

  // Adding context hides the Failure from is and get, so only find still reaches it.
  ErrorChain one = ErrorChain::from(Failure{1}).context("opening the database");
  EXPECT_EQ(one.display(), "opening the database");
  EXPECT_FALSE(one.is<Failure>());
  ASSERT_NE(one.find<Failure>(), nullptr);
  EXPECT_EQ(one.debug(), "opening the database\n\nCaused by:\n    failure 1");

  ErrorChain two = std::move(one).context("update failed");
  // causes lists the inner messages from the nearest layer to the deepest and leaves out the
  // outermost display text.
  EXPECT_EQ(two.causes(), (std::vector<std::string>{"opening the database", "failure 1"}));
  EXPECT_EQ(two.debug(),
            "update failed\n\nCaused by:\n    0: opening the database\n    1: failure 1");

  EXPECT_EQ(ErrorChain::from(Wrapped{}).causes(), std::vector<std::string>{"inner cause"});
}

}  // namespace
}  // namespace support
