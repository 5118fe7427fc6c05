/*
 * Holds one process-wide fallback root behind a mutex: the first value set stays, later ones are
 * ignored, and readers get a copy.
 */
#include "runtime/node_state.h"

namespace vmr::p2p {

namespace {
std::mutex g_mu;
std::optional<std::string> g_fallback;
}  // namespace

void set_records_root_fallback(std::string root) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_fallback) g_fallback = std::move(root);
}

std::optional<std::string> records_root_fallback() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_fallback;
}

}  // namespace vmr::p2p
