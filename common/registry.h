// One registry per handle kind: the module's handles, the PKCS #11 module's
// sessions and objects. A handle is the address of its record; a handle is
// valid exactly while its record is registered. Look-ups hand out shared
// ownership, so a close on another thread never frees a record that a call
// is still using: the record lives until its last user lets go.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace skf {

template <typename T>
class Registry {
 public:
  using Ptr = std::shared_ptr<T>;

  // Registers the record at the head (newest first); returns its handle.
  void *Insert(Ptr record) {
    void *handle = record.get();
    std::lock_guard<std::mutex> guard(mu_);
    items_.push_front(std::move(record));
    return handle;
  }

  // The record of a handle, or null when it is not registered.
  Ptr Find(const void *handle) const {
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> guard(mu_);
    auto it = Locate(handle);
    return it == items_.end() ? nullptr : *it;
  }

  // Runs f(record) under the registry lock; false when not registered.
  template <typename F>
  bool Visit(const void *handle, F &&f) const {
    if (!handle) return false;
    std::lock_guard<std::mutex> guard(mu_);
    auto it = Locate(handle);
    if (it == items_.end()) return false;
    f(**it);
    return true;
  }

  // The first record (newest first) for which pred holds, or null.
  template <typename Pred>
  Ptr FindIf(Pred &&pred) const {
    std::lock_guard<std::mutex> guard(mu_);
    for (const Ptr &p : items_) {
      if (pred(*p)) return p;
    }
    return nullptr;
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
    std::lock_guard<std::mutex> guard(mu_);
    auto it = Locate(handle);
    if (it == items_.end()) return nullptr;
    Ptr record = *it;
    items_.erase(it);
    on_removed(*record);
    return record;
  }

  // Unlinks a record for a close that reports its outcome as a code: 0 when
  // it was registered, when_empty when nothing is, else when_absent.
  uint32_t RemoveReporting(const void *handle, uint32_t when_empty, uint32_t when_absent) {
    return RemoveReportingWith(handle, when_empty, when_absent, [](T &) {});
  }
  // The same, running on_removed(record) while still holding the registry
  // lock once the record is unlinked.
  template <typename F>
  uint32_t RemoveReportingWith(const void *handle, uint32_t when_empty, uint32_t when_absent, F &&on_removed) {
    Ptr removed;  // freed, if last, after the lock is left
    std::lock_guard<std::mutex> guard(mu_);
    if (items_.empty()) return when_empty;
    auto it = Locate(handle);
    if (it == items_.end()) return when_absent;
    removed = *it;
    items_.erase(it);
    on_removed(*removed);
    return 0;
  }

  // Unlinks every record for which pred holds; returns them.
  template <typename Pred>
  std::vector<Ptr> RemoveIf(Pred &&pred) {
    std::vector<Ptr> removed;
    std::lock_guard<std::mutex> guard(mu_);
    for (auto it = items_.begin(); it != items_.end();) {
      if (pred(**it)) {
        removed.push_back(*it);
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
    return removed;
  }

  bool Empty() const {
    std::lock_guard<std::mutex> guard(mu_);
    return items_.empty();
  }

  void Clear() {
    std::lock_guard<std::mutex> guard(mu_);
    items_.clear();
  }

 private:
  typename std::list<Ptr>::const_iterator Locate(const void *handle) const {
    return std::find_if(items_.begin(), items_.end(), [handle](const Ptr &p) { return p.get() == handle; });
  }
  mutable std::mutex mu_;
  std::list<Ptr> items_;
};

}  // namespace skf
