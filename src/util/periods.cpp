#include "util/periods.h"

#include <atomic>

namespace brinmoor::util {
namespace {

using namespace std::chrono_literals;

std::atomic<Duration::rep> settle{Duration(3s).count()};
std::atomic<Duration::rep> retryWait{Duration(5s).count()};
std::atomic<Duration::rep> connectTimeout{Duration(30s).count()};
std::atomic<Duration::rep> stallLimit{Duration(60s).count()};

}  // namespace

Duration SettlePeriod() {
  return Duration(settle.load());
}
void SetSettlePeriod(Duration d) {
  settle.store(d.count());
}

Duration RetryWait() {
  return Duration(retryWait.load());
}
void SetRetryWait(Duration d) {
  retryWait.store(d.count());
}

Duration ConnectTimeout() {
  return Duration(connectTimeout.load());
}
void SetConnectTimeout(Duration d) {
  connectTimeout.store(d.count());
}

Duration StallLimit() {
  return Duration(stallLimit.load());
}
void SetStallLimit(Duration d) {
  stallLimit.store(d.count());
}

}  // namespace brinmoor::util
