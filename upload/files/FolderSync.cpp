#include "upload/files/FolderSync.h"

#include <limits.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "upload/files/PosixFile.h"

namespace upload {

namespace {

// Folders synced at once are few (those uploads finish in); 64 slots keep
// collisions rare for hundreds of busy folders.
constexpr int kSlots = 64;

struct TSlot {
  std::mutex Mutex;
  std::condition_variable Done;
  char Path[PATH_MAX] = {};  // guarded by Mutex; empty: free
  std::size_t PathLength = 0;
  std::uint64_t Epoch = 0;    // changes when another folder takes the slot
  std::uint64_t Entries = 0;  // tickets taken
  std::uint64_t Synced = 0;   // every ticket up to this one is durable
  bool Syncing = false;
  int Waiting = 0;
};

TSlot gSlots[kSlots];

int SlotOf(std::string_view folder) {
  return static_cast<int>(std::hash<std::string_view>{}(folder) % kSlots);
}

bool Holds(const TSlot& slot, std::string_view folder) {
  return std::string_view(slot.Path, slot.PathLength) == folder;
}

void SyncAlone(std::string_view folder) {
  char path[PATH_MAX];
  const std::size_t n = folder.copy(path, sizeof path - 1);
  path[n] = '\0';
  posixfs::SyncDirectory(path);
}

// The folders known durable, each as a 64-bit mix of its device and inode
// (never 0) in the slot the mix picks; two folders that share a mix are
// beyond any count of folders a server sees.
constexpr std::size_t kKnownSlots = 1024;
std::atomic<std::uint64_t> gKnown[kKnownSlots];

std::uint64_t Mix(std::uint64_t device, std::uint64_t inode) {
  std::uint64_t x = inode * 0x9E3779B97F4A7C15ull ^ (device + 0x632BE59BD9B4E019ull);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return x | 1;
}

}  // namespace

bool TFolderSync::KnownDurable(std::uint64_t device, std::uint64_t inode) {
  const std::uint64_t mix = Mix(device, inode);
  return gKnown[mix % kKnownSlots].load(std::memory_order_acquire) == mix;
}

void TFolderSync::MarkDurable(std::uint64_t device, std::uint64_t inode) {
  const std::uint64_t mix = Mix(device, inode);
  gKnown[mix % kKnownSlots].store(mix, std::memory_order_release);
}

TFolderSync& TFolderSync::Instance() {
  static TFolderSync table;
  return table;
}

TFolderSync::TTicket TFolderSync::Note(std::string_view folder) {
  if (folder.empty() || folder.size() >= PATH_MAX) return {};
  const int index = SlotOf(folder);
  TSlot& slot = gSlots[index];
  std::lock_guard lock(slot.Mutex);
  if (!Holds(slot, folder)) {
    // Another folder's slot is taken over only while nobody waits on it.
    if (slot.Syncing || slot.Waiting > 0) return {};
    folder.copy(slot.Path, folder.size());
    slot.PathLength = folder.size();
    ++slot.Epoch;
    slot.Entries = 0;
    slot.Synced = 0;
  }
  return {index, slot.Epoch, ++slot.Entries};
}

void TFolderSync::Sync(std::string_view folder, const TTicket& ticket) {
  if (ticket.Slot < 0) return SyncAlone(folder);
  TSlot& slot = gSlots[ticket.Slot];
  std::unique_lock lock(slot.Mutex);
  ++slot.Waiting;
  try {
    for (;;) {
      if (slot.Epoch != ticket.Epoch || !Holds(slot, folder)) {
        lock.unlock();
        SyncAlone(folder);
        lock.lock();
        break;
      }
      if (slot.Synced >= ticket.Entry) break;
      if (slot.Syncing) {
        slot.Done.wait(lock);
        continue;
      }
      // This thread syncs for every ticket taken so far.
      slot.Syncing = true;
      const std::uint64_t covers = slot.Entries;
      lock.unlock();
      try {
        SyncAlone(folder);
      } catch (...) {
        lock.lock();
        slot.Syncing = false;
        slot.Done.notify_all();
        throw;
      }
      lock.lock();
      slot.Syncing = false;
      slot.Synced = std::max(slot.Synced, covers);
      slot.Done.notify_all();
    }
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    --slot.Waiting;
    throw;
  }
  --slot.Waiting;
}

}  // namespace upload
