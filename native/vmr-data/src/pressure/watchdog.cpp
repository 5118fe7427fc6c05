#include "pressure/watchdog.h"

#include <chrono>
#include <string>
#include <thread>

namespace vmr::data {

DbErrorClass classify_db_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&](const char* s) { return lower.find(s) != std::string::npos; };
  if (has("out of memory") || has("failed to pin block") || has("could not allocate")) return DbErrorClass::Pressure;
  if (has("temporary directory") && has("size")) return DbErrorClass::Pressure;
  if (has("interrupt")) return DbErrorClass::Timeout;
  return DbErrorClass::Other;
}

Watchdog start_query_watchdog(const Connection& con, uint64_t timeout_s) {
  auto flags = std::make_shared<Watchdog::Flags>();
  if (timeout_s == 0) return Watchdog(flags, 0);
  InterruptHandle handle = con.interrupt_handle();
  try {
    std::thread([flags, handle, timeout_s] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
      for (;;) {
        if (flags->done.load()) return;
        if (std::chrono::steady_clock::now() >= deadline) {
          std::lock_guard<std::mutex> g(flags->mu);
          if (flags->done.load()) return;
          flags->fired.store(true);
          handle.interrupt();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be started: the statement runs without a time limit.
  }
  return Watchdog(flags, timeout_s);
}

}  // namespace vmr::data
