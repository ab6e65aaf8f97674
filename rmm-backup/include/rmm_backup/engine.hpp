// The backup engine of the platform: probes once whether rsync is installed.
#pragma once

namespace rmm_backup {

namespace rsync {
// "rsync --version" started and exited 0.
bool rsync_available();
}  // namespace rsync

namespace engine {

class BackupEngine {
  public:
    // Probes rsync and logs the result; never fails.
    static BackupEngine make();
    bool rsync_present() const noexcept { return rsync_present_; }

  private:
    explicit BackupEngine(bool present) : rsync_present_(present) {}
    bool rsync_present_ = false;
};

}  // namespace engine

}  // namespace rmm_backup
