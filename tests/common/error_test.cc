#include "error.h"

#include <gtest/gtest.h>

namespace varnel {
namespace error_test {

TEST(ErrorReport, LaysOutTheChain) {
  EXPECT_EQ(Error("alone").report(), "Error: alone\n");
  EXPECT_EQ(Error("cause").context("outer").report(), "Error: outer\n\nCaused by:\n    cause\n");
  EXPECT_EQ(Error("two\nlines").context("middle").context("outer").report(),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: two\n       lines\n");
  EXPECT_EQ(Error("inner\nmore").context("outer").report(), "Error: outer\n\nCaused by:\n    inner\n    more\n");
  EXPECT_EQ(Error::from_errno(2).message(), "No such file or directory (os error 2)");
}

}  // namespace error_test
}  // namespace varnel
