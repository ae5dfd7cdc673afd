// libcurl is set up once for the whole test program, before any test runs.
#include <gtest/gtest.h>

#include "brinmoorclient/curl_global.h"

namespace {

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_ = std::make_unique<brinmoor::brinmoorclient::CurlGlobal>(); }
  void TearDown() override { curl_.reset(); }

 private:
  std::unique_ptr<brinmoor::brinmoorclient::CurlGlobal> curl_;
};

[[maybe_unused]] ::testing::Environment* const kCurl =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace
