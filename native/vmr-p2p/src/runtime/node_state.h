// The daemon's shared node state, one per process, shared by every task.
//
// The core fills root and key_file. Areas hang their own state on the node
// with slot<T>(): one instance of T per node, made on first use (pairing keeps
// its live offers and the pending join there), so this file never needs to
// know their types.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>

#include "runtime/time_limits.h"

namespace vmr::p2p {

struct NodeState {
  std::string root;                     // the directory the daemon serves
  std::optional<std::string> key_file;  // stdio mode only
  TimeLimits limits;                    // built once at start-up

  template <class T>
  std::shared_ptr<T> slot() {
    std::lock_guard<std::mutex> lock(slots_mu_);
    auto& s = slots_[std::type_index(typeid(T))];
    if (!s) s = std::make_shared<T>();
    return std::static_pointer_cast<T>(s);
  }

 private:
  std::mutex slots_mu_;
  std::map<std::type_index, std::shared_ptr<void>> slots_;
};

// The user root found at stdio start-up, where peer sync looks for this
// machine's data service when the daemon's own root holds none. Set at most
// once; never set in service mode.
void set_records_root_fallback(std::string root);
std::optional<std::string> records_root_fallback();

}  // namespace vmr::p2p
