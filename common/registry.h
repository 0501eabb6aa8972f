// One registry per handle kind: the module's handles, the PKCS #11 module's
// sessions and objects. A handle is the address of its record; a handle is
// valid exactly while its record is registered. Look-ups hand out
// shared ownership, so a close on another thread never frees a record that
// a call is still using: the record lives until its last user lets go.
// Records are found by handle through a hash table, at the same cost
// whatever the number registered; each keeps its registration number, so
// the searches that go through all records still see the newest first.
// The registry counts the records it unlinks, so that a caller who found a
// record and then waited (for a device's API lock) can tell that it is still
// registered without a second look-up while nothing was unlinked meanwhile.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fast_mutex.h"

namespace skf {

template <typename T>
class Registry {
 public:
  using Ptr = std::shared_ptr<T>;

  // Registers the record as the newest; returns its handle.
  void *Insert(Ptr record) {
    void *handle = record.get();
    std::lock_guard<FastMutex> guard(mu_);
    Slot slot{std::move(record), ++registered_};
    if (spare_node_.empty()) {
      items_.insert_or_assign(handle, std::move(slot));
      Counted();
      return handle;
    }
    spare_node_.key() = handle;
    spare_node_.mapped() = std::move(slot);
    auto placed = items_.insert(std::move(spare_node_));
    if (!placed.inserted) {  // a record under this handle already: replaced, as insert_or_assign does
      placed.position->second = std::move(placed.node.mapped());
      spare_node_ = std::move(placed.node);
    }
    Counted();
    return handle;
  }

  // The record of a handle, or null when it is not registered.
  Ptr Find(const void *handle) const {
    uint64_t removals;
    return Find(handle, &removals);
  }
  // The same, with the count of unlinked records at the look-up in *removals.
  Ptr Find(const void *handle, uint64_t *removals) const {
    return Find(handle, removals, [](const T &) {});
  }
  // The same, running f(record) under the registry lock when found (for
  // fields read before the record's own lock is taken).
  template <typename F>
  Ptr Find(const void *handle, uint64_t *removals, F &&f) const {
    if (!handle) return nullptr;
    std::lock_guard<FastMutex> guard(mu_);
    *removals = removals_.load(std::memory_order_relaxed);
    auto it = Locate(handle);
    if (it == items_.end()) return nullptr;
    f(*it->second.record);
    return it->second.record;
  }
  // True when no record was unlinked since Find counted `removals`: every
  // record found then is still registered.
  bool NothingRemovedSince(uint64_t removals) const {
    return removals_.load(std::memory_order_acquire) == removals;
  }

  // Runs f(record) under the registry lock; false when not registered.
  template <typename F>
  bool Visit(const void *handle, F &&f) const {
    uint64_t removals;
    return Visit(handle, std::forward<F>(f), &removals);
  }
  // The same, with the count of unlinked records at the look-up in *removals.
  template <typename F>
  bool Visit(const void *handle, F &&f, uint64_t *removals) const {
    if (!handle) return false;
    std::lock_guard<FastMutex> guard(mu_);
    *removals = removals_.load(std::memory_order_relaxed);
    auto it = Locate(handle);
    if (it == items_.end()) return false;
    f(*it->second.record);
    return true;
  }

  // The newest record for which pred holds, or null.
  template <typename Pred>
  Ptr FindIf(Pred &&pred) const {
    std::lock_guard<FastMutex> guard(mu_);
    const Slot *newest = nullptr;
    for (const auto &[handle, slot] : items_) {
      if ((!newest || slot.number > newest->number) && pred(*slot.record)) newest = &slot;
    }
    return newest ? newest->record : nullptr;
  }

  // Unlinks a record and hands it back (null when not registered).
  Ptr Remove(const void *handle) {
    return RemoveWith(handle, [](T &) {});
  }

  // Unlinks a record and runs on_removed(record) while still holding the
  // registry lock (for removals that end the object on the token too).
  template <typename F>
  Ptr RemoveWith(const void *handle, F &&on_removed) {
    if (!handle) return nullptr;
    std::lock_guard<FastMutex> guard(mu_);
    auto it = Locate(handle);
    if (it == items_.end()) return nullptr;
    Ptr record = std::move(it->second.record);
    Unlink(it);
    on_removed(*record);
    return record;
  }

  // Unlinks a record for a close that reports its outcome as a code: 0 when
  // it was registered, when_empty when nothing is, else when_absent.
  uint32_t RemoveReporting(const void *handle, uint32_t when_empty, uint32_t when_absent) {
    return RemoveReportingWith(handle, when_empty, when_absent, [](T &) {});
  }
  // The same, handing the unlinked record to *out (for a caller that keeps
  // it for reuse).
  uint32_t RemoveReportingInto(const void *handle, uint32_t when_empty, uint32_t when_absent, Ptr *out) {
    return RemoveReportingWith(handle, when_empty, when_absent, [](T &) {}, out);
  }
  // The same, running on_removed(record) while still holding the registry
  // lock once the record is unlinked.
  template <typename F>
  uint32_t RemoveReportingWith(const void *handle, uint32_t when_empty, uint32_t when_absent, F &&on_removed,
                               Ptr *out = nullptr) {
    Ptr removed;  // freed, if last, after the lock is left
    if (size_.load(std::memory_order_acquire) == 0) return when_empty;  // the close of another kind's handle
    std::lock_guard<FastMutex> guard(mu_);
    if (items_.empty()) return when_empty;
    auto it = Locate(handle);
    if (it == items_.end()) return when_absent;
    removed = std::move(it->second.record);
    Unlink(it);
    on_removed(*removed);
    if (out) *out = std::move(removed);
    return 0;
  }

  // Unlinks every record for which pred holds; returns them, newest first.
  template <typename Pred>
  std::vector<Ptr> RemoveIf(Pred &&pred) {
    std::vector<Slot> unlinked;
    {
      std::lock_guard<FastMutex> guard(mu_);
      for (auto it = items_.begin(); it != items_.end();) {
        if (pred(*it->second.record)) {
          unlinked.push_back(std::move(it->second));
          removals_.fetch_add(1, std::memory_order_release);
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
      Counted();
    }
    std::sort(unlinked.begin(), unlinked.end(), [](const Slot &a, const Slot &b) { return a.number > b.number; });
    std::vector<Ptr> removed;
    removed.reserve(unlinked.size());
    for (Slot &slot : unlinked) removed.push_back(std::move(slot.record));
    return removed;
  }

  bool Empty() const {
    std::lock_guard<FastMutex> guard(mu_);
    return items_.empty();
  }

  void Clear() {
    std::lock_guard<FastMutex> guard(mu_);
    removals_.fetch_add(1, std::memory_order_release);
    items_.clear();
    Counted();
  }

 private:
  struct Slot {
    Ptr record;
    uint64_t number;  // registration order
  };
  using Items = std::unordered_map<const void *, Slot>;

  typename Items::iterator Locate(const void *handle) { return items_.find(handle); }
  typename Items::const_iterator Locate(const void *handle) const { return items_.find(handle); }
  // Erases a record's slot (under mu_), counted before it goes. The slot's
  // node is kept for the next Insert, whose record then needs no
  // allocation of the table's: a caller that opens and closes a handle for
  // every short message allocates nothing there.
  void Unlink(typename Items::iterator it) {
    removals_.fetch_add(1, std::memory_order_release);
    if (spare_node_.empty()) {
      spare_node_ = items_.extract(it);
      spare_node_.mapped().record.reset();
    } else {
      items_.erase(it);
    }
    Counted();
  }
  // Publishes the number of records (under mu_) for the closes that find
  // the registry empty without taking its lock.
  void Counted() { size_.store(items_.size(), std::memory_order_release); }

  mutable FastMutex mu_;
  Items items_;
  uint64_t registered_ = 0;
  std::atomic<uint64_t> removals_{0};  // written under mu_, read also without it
  typename Items::node_type spare_node_;  // an unlinked slot's node, its record gone
  std::atomic<size_t> size_{0};           // items_.size(), written under mu_
};

}  // namespace skf
