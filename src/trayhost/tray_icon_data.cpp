// The icon image comes from the program's embedded files; both hosts take the same Windows
// icon file.
#include "trayhost/tray_host.h"

namespace brinmoor::trayhost {

Result<std::vector<unsigned char>> getIconData(const AssetLookup& asset) {
  if (asset) {
    // An empty file is no icon either; start-up stops on it as on a missing one.
    if (Result<std::string> bytes = asset(kIconAsset); bytes && !bytes->empty()) {
      return std::vector<unsigned char>(bytes->begin(), bytes->end());
    }
  }
  return Status::Error(kIconAssetMissing, "Windows tray icon asset not found!");
}

}  // namespace brinmoor::trayhost
