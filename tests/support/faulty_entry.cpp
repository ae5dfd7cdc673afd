/*
 * Puts a counting wrapper around real entries so that one chosen call on them fails. Each counted
 * method first asks the shared plan through Enter, then either answers with an injected error or
 * passes the call to the inner entry; Open and Write swap in a reader that breaks part-way
 * instead. Entries that come back from the inner one go through wrap with the same plan, so the
 * count runs across a whole tree and not per entry.
 */
#include "support/faulty_entry.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace brinmoor::testing {

void FaultPlan::FailAt(int n) {
  std::lock_guard lock(mu_);
  failAt_ = n;
  calls_ = 0;
  failed_.clear();
}

int FaultPlan::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FaultPlan::Fired() const {
  std::lock_guard lock(mu_);
  return !failed_.empty();
}

std::string FaultPlan::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

bool FaultPlan::Enter(const std::string& operation, const std::string& id) {
  std::lock_guard lock(mu_);
  // Counting goes on after the hit, so one FailAt fails one call: with failAt_ 3, calls 1 and 2
  // pass, 3 fails and 4 passes again. With failAt_ 0 nothing matches, because the count is already
  // 1 at the first comparison.
  if (++calls_ != failAt_) return false;
  failed_ = operation + " " + id;
  return true;
}

namespace {

Status injected(const std::string& operation, const std::string& id) {
  return Status::Error(std::string(kInjectedFault) + ": " + operation + " " + id);
}

// Hands out the first `intact` bytes of `inner`, then fails every read.
class BreakingReader final : public base::Reader {
 public:
  BreakingReader(std::unique_ptr<base::Reader> inner, std::int64_t intact, std::string id)
      : inner_(std::move(inner)), left_(intact), id_(std::move(id)) {}

  Result<std::size_t> Read(char* buffer, std::size_t n) override {
    // Has to come before the min below, where left_ is converted to an unsigned size and a
    // negative value would turn into a huge one.
    if (left_ <= 0) return injected("read", id_);
    // Asking for no more than left_ makes the break exact: with 5 bytes intact, a read of 4 can
    // leave 1, the next read of 4 then asks for 1, and the one after it fails. An inner reader
    // that ends or fails earlier shows through unchanged.
    Result<std::size_t> got = inner_->Read(buffer, std::min<std::size_t>(n, left_));
    if (got) left_ -= static_cast<std::int64_t>(*got);
    return got;
  }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<base::Reader> inner_;
  std::int64_t left_;
  std::string id_;
};

class FaultyEntry final : public syncer::Syncer {
 public:
  FaultyEntry(std::shared_ptr<syncer::Syncer> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  Result<std::shared_ptr<syncer::Syncer>> CreateDir() override {
    // Enter runs before the inner call, so an injected failure leaves no folder behind.
    if (plan_->Enter("CreateDir", ID())) return injected("CreateDir", ID());
    Result<std::shared_ptr<syncer::Syncer>> made = inner_->CreateDir();
    if (!made) return made.status();
    return wrap(std::move(*made));
  }

  Status Delete() override {
    if (plan_->Enter("Delete", ID())) return injected("Delete", ID());
    return inner_->Delete();
  }

  bool Deleted() const override { return inner_->Deleted(); }
  void SetDeleted(bool deleted) override { inner_->SetDeleted(deleted); }
  bool Exists() const override { return inner_->Exists(); }
  std::string ID() const override { return inner_->ID(); }
  bool IsDir() const override { return inner_->IsDir(); }
  base::Time Modified() const override { return inner_->Modified(); }

  Result<std::unique_ptr<base::Reader>> Open() override {
    // The call is counted even if the inner Open fails; that real error is then returned as it is,
    // although the plan reports the call as failed.
    const bool fail = plan_->Enter("Open", ID());
    Result<std::unique_ptr<base::Reader>> opened = inner_->Open();
    if (!fail || !opened) return opened;
    return std::unique_ptr<base::Reader>(
        std::make_unique<BreakingReader>(std::move(*opened), inner_->Size() / 2, ID()));
  }

  std::string Path(const syncer::Profile& profile) const override { return inner_->Path(profile); }

  Status Rename() override {
    if (plan_->Enter("Rename", ID())) return injected("Rename", ID());
    return inner_->Rename();
  }

  std::int64_t Size() const override { return inner_->Size(); }

  Status StartMonitor(const std::shared_ptr<syncer::Profile>& profile) override {
    if (plan_->Enter("StartMonitor", ID())) return injected("StartMonitor", ID());
    return inner_->StartMonitor(profile);
  }

  Status StopMonitor(const std::shared_ptr<syncer::Profile>& profile) override {
    return inner_->StopMonitor(profile);
  }

  Status Write(std::unique_ptr<base::Reader> reader, std::int64_t size,
               base::Time modified) override {
    if (plan_->Enter("Write", ID())) {
      // Only the source breaks: the inner Write is still given the full size. A size of 0 or 1
      // leaves no intact bytes, so the very first read fails.
      reader = std::make_unique<BreakingReader>(std::move(reader), size / 2, ID());
    }
    return inner_->Write(std::move(reader), size, modified);
  }

  Result<syncer::EntryState> Current() const override {
    if (plan_->Enter("Current", ID())) return injected("Current", ID());
    return inner_->Current();
  }

  std::string Name() const override { return inner_->Name(); }

  Result<syncer::Listing> WatchAndList(const std::shared_ptr<syncer::Profile>& profile) override {
    if (plan_->Enter("WatchAndList", ID())) return injected("WatchAndList", ID());
    Result<syncer::Listing> listing = inner_->WatchAndList(profile);
    if (!listing) return listing.status();
    for (std::shared_ptr<syncer::Syncer>& entry : listing->entries) entry = wrap(std::move(entry));
    return listing;
  }

  Result<std::vector<std::shared_ptr<syncer::Syncer>>> List() const override {
    if (plan_->Enter("List", ID())) return injected("List", ID());
    Result<std::vector<std::shared_ptr<syncer::Syncer>>> listed = inner_->List();
    if (!listed) return listed.status();
    for (std::shared_ptr<syncer::Syncer>& entry : *listed) entry = wrap(std::move(entry));
    return listed;
  }

  std::shared_ptr<syncer::Syncer> Absent(const std::string& name) const override {
    std::shared_ptr<syncer::Syncer> absent = inner_->Absent(name);
    // A null answer stays null, since a wrapper around it would dereference it at the first call.
    return absent ? wrap(std::move(absent)) : nullptr;
  }

 private:
  // Makes a new wrapper each time, so one inner entry listed twice comes back as two objects;
  // pointers do not tell whether entries are the same.
  std::shared_ptr<syncer::Syncer> wrap(std::shared_ptr<syncer::Syncer> entry) const {
    return std::make_shared<FaultyEntry>(std::move(entry), plan_);
  }

  std::shared_ptr<syncer::Syncer> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace

std::shared_ptr<syncer::Syncer> WithFaults(std::shared_ptr<syncer::Syncer> inner,
                                           std::shared_ptr<FaultPlan> plan) {
  return std::make_shared<FaultyEntry>(std::move(inner), std::move(plan));
}

}  // namespace brinmoor::testing
