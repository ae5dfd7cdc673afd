/*
 * Checks that getIconData asks the lookup it is given for one fixed asset name and hands back the
 * bytes unchanged, and that a failing, an empty and a null lookup all end in the same status and
 * text.
 */
#include <gtest/gtest.h>

#include "support/status_matchers.h"
#include "trayhost/tray_host.h"

namespace brinmoor::trayhost {
namespace {

using brinmoor::testing::HasErrorText;
using brinmoor::testing::StatusIs;

TEST(GetIconData, TakesTheEmbeddedIconAndStopsWithoutIt) {
  std::string asked;
  Result<std::vector<unsigned char>> icon = getIconData([&](std::string_view name) {
    asked = name;
    // The explicit length keeps the zero bytes: built from the literal alone, the string would
    // stop at the first one and be empty.
    return Result<std::string>(std::string("\0\0\1\0", 4));
  });
  ASSERT_TRUE(icon.ok());
  EXPECT_EQ(asked, "web/trayIcon.ico");
  EXPECT_EQ(*icon, (std::vector<unsigned char>{0, 0, 1, 0}));

  struct Case {
    const char* name;
    AssetLookup lookup;
  };
  const Case cases[] = {
      {"missing asset",
       [](std::string_view) {
         return Result<std::string>(Status::Error("Asset web/trayIcon.ico not found"));
       }},
      {"empty asset", [](std::string_view) { return Result<std::string>(std::string()); }},
      {"no lookup", nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Result<std::vector<unsigned char>> missing = getIconData(row.lookup);
    EXPECT_THAT(missing, StatusIs(kIconAssetMissing));
    EXPECT_THAT(missing.status(), HasErrorText("Windows tray icon asset not found!"));
  }
}

}  // namespace
}  // namespace brinmoor::trayhost
