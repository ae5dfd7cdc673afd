#include "util/periods.h"

#include <atomic>

namespace brinmoor::util {
namespace {

using namespace std::chrono_literals;

std::atomic<Duration::rep> settle{Duration(3s).count()};
std::atomic<Duration::rep> retryWait{Duration(5s).count()};

}  // namespace

Duration SettlePeriod() { return Duration(settle.load()); }
void SetSettlePeriod(Duration d) { settle.store(d.count()); }

Duration RetryWait() { return Duration(retryWait.load()); }
void SetRetryWait(Duration d) { retryWait.store(d.count()); }

}  // namespace brinmoor::util
