// Time texts as servers, the store and the activity log write them: any text either fails to
// parse or gives an instant that every form of the text reads back as the same instant.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "base/time_text.h"

namespace {

using brinmoor::base::Time;
using namespace std::chrono;

std::string show(Time t) {
  return std::to_string(t.time_since_epoch().count()) + " ns";
}

void checkForms(Time t) {
  // Zones as servers use them, from the farthest west to the farthest east.
  for (int offset : {0, -12 * 3600, -6 * 3600, 5 * 3600 + 1800, 14 * 3600}) {
    const std::string nano = brinmoor::base::FormatRfc3339Nano(t, offset);
    brinmoor::Result<Time> back = brinmoor::base::ParseRfc3339(nano);
    FUZZ_REQUIRE(back.ok(), nano + ": " + back.status().text());
    FUZZ_REQUIRE(*back == t, nano + " read back as " + show(*back) + ", not " + show(t));

    const std::string whole = brinmoor::base::FormatRfc3339(t, offset);
    brinmoor::Result<Time> wholeBack = brinmoor::base::ParseRfc3339(whole);
    FUZZ_REQUIRE(wholeBack.ok(), whole + ": " + wholeBack.status().text());
    FUZZ_REQUIRE(*wholeBack == floor<seconds>(t), whole + " is not the whole second of " + show(t));
  }
  const Time nearest = brinmoor::base::NearestSecond(t);
  FUZZ_REQUIRE(nearest == floor<seconds>(nearest), show(nearest) + " is not a whole second");
  FUZZ_REQUIRE(nearest - t <= milliseconds(500) && t - nearest < milliseconds(500),
               show(nearest) + " is not the nearest second to " + show(t));
  const std::string stamp = brinmoor::base::RenameStamp(t, 0);
  FUZZ_REQUIRE(stamp.size() == 15, stamp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (brinmoor::Result<Time> parsed = brinmoor::base::ParseRfc3339(text); parsed.ok()) {
    checkForms(*parsed);
  }
  return 0;
}
