// The e2e program ends the way the program itself does: without running the destructors of
// process-wide objects (the store, the registries) under the engine's threads, which are still
// polling and settling when the last test is done.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(result);
}
