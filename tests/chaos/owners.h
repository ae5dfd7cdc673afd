// The two owners of the fault run, each changing only its own files and folders as a person
// would: the local owner in the local folder (files written in place or saved through a rename,
// as editors do), the remote owner through the server's REST interface, straight to the
// stand-in server and not through the proxy. Both draw every choice from the driver's random
// source and its virtual clock, so a seed gives the same operations in the same order.
//
// Before it touches one of its files, an owner looks at it: a file that the program deleted or
// overwrote with another version is an anomaly (the program's doing), written to the timeline,
// and the owner leaves that path alone from then on.
//
// Used from the driver's thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brinmoorclient/client.h"
#include "chaos/model.h"

namespace brinmoor::chaos {

// The operations an owner does; the driver picks one per step.
class OwnerBase {
 public:
  OwnerBase(Owner who, Model& model, Timeline& timeline, std::mt19937_64& random);
  virtual ~OwnerBase() = default;

  // One operation drawn at random: create, edit or delete a file, create or delete a folder,
  // or a burst of new files. `now` is the virtual clock in seconds.
  void Step(double now);
  // A new file at `parent` ("" for the root), used for the first population too.
  void CreateFile(const std::string& parent, double now);
  // A folder of this owner's own below `parent`; its path, or empty when the side refused.
  std::string CreateFolder(const std::string& parent, double now);

 protected:
  // The side's own operations; false with a reason when the side refused.
  virtual bool write(const std::string& path, const std::string& content, bool isNew,
                     std::string& why) = 0;
  virtual bool remove(const std::string& path, bool isFolder, std::string& why) = 0;
  virtual bool makeFolder(const std::string& path, std::string& why) = 0;
  // The content of the path on this side now; false when there is no file.
  virtual bool look(const std::string& path, std::string& content) = 0;

 private:
  void edit(double now);
  void deleteFile(double now);
  void deleteFolder(double now);
  std::string pickParent();
  // Whether the file still holds what the owner last wrote; an anomaly otherwise.
  bool intact(const std::string& path, FileModel& f);
  std::string name() const;

  Owner who_;
  Model& model_;
  Timeline& timeline_;
  std::mt19937_64& random_;
};

class LocalOwner : public OwnerBase {
 public:
  // `root` is the profile's local folder; `staging` a folder outside it on the same file
  // system, for saves through a rename.
  LocalOwner(std::filesystem::path root, std::filesystem::path staging, Model& model,
             Timeline& timeline, std::mt19937_64& random);

 protected:
  bool write(const std::string& path, const std::string& content, bool isNew,
             std::string& why) override;
  bool remove(const std::string& path, bool isFolder, std::string& why) override;
  bool makeFolder(const std::string& path, std::string& why) override;
  bool look(const std::string& path, std::string& content) override;

 private:
  std::filesystem::path root_;
  std::filesystem::path staging_;
  std::mt19937_64& random_;
  int saves_ = 0;
};

class RemoteOwner : public OwnerBase {
 public:
  // `client` talks to the stand-in server itself; `remoteRoot` is the profile's server folder
  // ("/v1/file/chaos"), `diskRoot` the same folder on the stand-in server's disk (only looked
  // at, never written).
  RemoteOwner(std::shared_ptr<brinmoorclient::Client> client, std::string remoteRoot,
              std::filesystem::path diskRoot, Model& model, Timeline& timeline,
              std::mt19937_64& random);

 protected:
  bool write(const std::string& path, const std::string& content, bool isNew,
             std::string& why) override;
  bool remove(const std::string& path, bool isFolder, std::string& why) override;
  bool makeFolder(const std::string& path, std::string& why) override;
  bool look(const std::string& path, std::string& content) override;

 private:
  std::string url(const std::string& path) const;

  std::shared_ptr<brinmoorclient::Client> client_;
  std::string remoteRoot_;
  std::filesystem::path diskRoot_;
};

}  // namespace brinmoor::chaos
