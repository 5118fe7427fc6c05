// Start-up of the HTTP front (when --port is given): bind the listener,
// build the access configuration (which writes the lock and token files for
// a data root), start the front's thread, and report the ready fields. Also
// what the command channel needs at the end: remove the files, wait for the
// front thread.
#pragma once

#include <memory>
#include <thread>

#include "auth/access.h"
#include "http/server.h"
#include "process/startup.h"

namespace vmr::data {

class HttpFront {
 public:
  HttpFront() = default;
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;
  // The front thread serves until the process exits; it is never joined
  // from here.
  ~HttpFront() {
    if (thread_.joinable()) thread_.detach();
  }
  // A failure after the bind closes the listener before returning.
  Result<HttpStartInfo> start(const ServiceContext& ctx, std::shared_ptr<NamespaceRegistry> registry);
  // Removes the lock and token files (nothing when the front never started).
  void remove_files() const;
  // Blocks until the front thread ends (it ends only when its loop fails).
  void wait();

 private:
  std::shared_ptr<const AccessConfig> access_;
  std::thread thread_;
};

}  // namespace vmr::data
