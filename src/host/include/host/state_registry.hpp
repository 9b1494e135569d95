// Managed state: at most one value per type, shared by every command and task.
#pragma once

#include "errors.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace kiv::host {

class StateRegistry {
 public:
  // Adds a value of type T unless one is there already; the first value wins. Returns whether
  // this value was added.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (inserted) it->second = std::make_shared<T>(std::forward<Args>(args)...);
    return inserted;
  }

  // The value of type T. A type never added is a programming error and fatal.
  template <class T>
  T& get() const {
    if (T* value = try_get<T>()) return *value;
    fatal(std::string("state not managed: ") + typeid(T).name());
  }

  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace kiv::host
