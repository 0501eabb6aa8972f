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
    if (!handle) return handle;
    if (2 * (count_ + 1) > slots_.size()) Grow();
    Slot &slot = slots_[Probe(handle)];
    if (!slot.handle) ++count_;  // else replaced, as a second registration of one record replaces the first
    slot = Slot{handle, std::move(record), ++registered_};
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
    const Slot *slot = Locate(handle);
    if (!slot) return nullptr;
    f(*slot->record);
    return slot->record;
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
    const Slot *slot = Locate(handle);
    if (!slot) return false;
    f(*slot->record);
    return true;
  }

  // The newest record for which pred holds, or null.
  template <typename Pred>
  Ptr FindIf(Pred &&pred) const {
    std::lock_guard<FastMutex> guard(mu_);
    const Slot *newest = nullptr;
    for (const Slot &slot : slots_) {
      if (slot.handle && (!newest || slot.number > newest->number) && pred(*slot.record)) newest = &slot;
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
    Slot *slot = Locate(handle);
    if (!slot) return nullptr;
    Ptr record = Unlink(slot);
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
    if (count_ == 0) return when_empty;
    Slot *slot = handle ? Locate(handle) : nullptr;
    if (!slot) return when_absent;
    removed = Unlink(slot);
    on_removed(*removed);
    if (out) *out = std::move(removed);
    return 0;
  }

  // Unlinks every record for which pred holds; returns them, newest first.
  template <typename Pred>
  std::vector<Ptr> RemoveIf(Pred &&pred) {
    std::vector<std::pair<uint64_t, Ptr>> unlinked;  // registration number, record
    {
      std::lock_guard<FastMutex> guard(mu_);
      std::vector<const void *> handles;
      for (const Slot &slot : slots_) {
        if (slot.handle && pred(*slot.record)) handles.push_back(slot.handle);
      }
      for (const void *handle : handles) {
        Slot *slot = Locate(handle);
        const uint64_t number = slot->number;
        unlinked.emplace_back(number, Unlink(slot));
      }
    }
    std::sort(unlinked.begin(), unlinked.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<Ptr> removed;
    removed.reserve(unlinked.size());
    for (auto &entry : unlinked) removed.push_back(std::move(entry.second));
    return removed;
  }

  bool Empty() const {
    std::lock_guard<FastMutex> guard(mu_);
    return count_ == 0;
  }

  void Clear() {
    std::lock_guard<FastMutex> guard(mu_);
    CountRemoval();
    for (Slot &slot : slots_) slot = Slot{};
    count_ = 0;
    Counted();
  }

 private:
  // An open-addressing table with linear probing: a handle's slot is found
  // by a multiplication and a few compares, with no allocation on insertion
  // or removal (a caller that opens and closes a handle for every short
  // message allocates nothing here). At most half the slots are used.
  struct Slot {
    const void *handle = nullptr;  // null: a free slot
    Ptr record;
    uint64_t number = 0;  // registration order
  };

  size_t Home(const void *handle) const {
    // Fibonacci hashing of the address; its top bits choose the slot.
    const uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(mixed >> (64 - bits_));
  }
  size_t Mask() const { return slots_.size() - 1; }
  // The slot holding the handle, else the free slot where it would go. The
  // table is never full.
  size_t Probe(const void *handle) const {
    size_t i = Home(handle);
    while (slots_[i].handle && slots_[i].handle != handle) i = (i + 1) & Mask();
    return i;
  }
  const Slot *Locate(const void *handle) const {
    if (slots_.empty()) return nullptr;
    const Slot &slot = slots_[Probe(handle)];
    return slot.handle ? &slot : nullptr;
  }
  Slot *Locate(const void *handle) { return const_cast<Slot *>(std::as_const(*this).Locate(handle)); }

  void Grow() {
    std::vector<Slot> old(std::max<size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    bits_ = 0;
    while ((size_t{1} << bits_) < slots_.size()) ++bits_;
    for (Slot &slot : old) {
      if (slot.handle) slots_[Probe(slot.handle)] = std::move(slot);
    }
  }

  // Empties a slot (under mu_), counted before it goes, and hands back its
  // record. The records after it in its run move back so that every record
  // stays reachable from its home slot without tombstones.
  Ptr Unlink(Slot *slot) {
    CountRemoval();
    Ptr record = std::move(slot->record);
    size_t hole = static_cast<size_t>(slot - slots_.data());
    for (size_t i = (hole + 1) & Mask(); slots_[i].handle; i = (i + 1) & Mask()) {
      // The record in slot i may fill the hole when its home is not in (hole, i].
      const size_t home = Home(slots_[i].handle);
      if (((i - home) & Mask()) >= ((i - hole) & Mask())) {
        slots_[hole] = std::move(slots_[i]);
        hole = i;
      }
    }
    slots_[hole] = Slot{};
    --count_;
    Counted();
    return record;
  }
  // Publishes the number of records (under mu_) for the closes that find
  // the registry empty without taking its lock.
  void Counted() { size_.store(count_, std::memory_order_release); }
  // Counts an unlinking (under mu_, so a plain store is enough: only the
  // readers outside the lock need the atomic).
  void CountRemoval() { removals_.store(removals_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  mutable FastMutex mu_;
  std::vector<Slot> slots_;  // empty, or a power of two
  unsigned bits_ = 0;        // log2 of slots_.size()
  size_t count_ = 0;         // records registered
  uint64_t registered_ = 0;
  std::atomic<uint64_t> removals_{0};  // written under mu_, read also without it
  std::atomic<size_t> size_{0};        // count_, written under mu_
};

}  // namespace skf
