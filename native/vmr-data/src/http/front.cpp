/*
 * Binds the listener, builds the access configuration, then hands both to the front's thread,
 * keeping the configuration here so that remove_files() can still reach it afterwards.
 */
#include "http/front.h"

#include <unistd.h>

namespace vmr::data {

Result<HttpStartInfo> HttpFront::start(const ServiceContext& ctx, std::shared_ptr<NamespaceRegistry> registry) {
  const ServeConfig& cfg = ctx.config;
  VMR_ASSIGN_OR_RETURN(HttpListener listener, bind_http_listener(cfg.lan, cfg.port.value_or(0)));

  AccessOptions options;
  if (cfg.data_root_mode) options.data_root = cfg.path;
  options.grants = cfg.grants;
  options.origins = cfg.origins;
  options.lan = cfg.lan;
  options.lan_write = cfg.lan_write;
  // The port comes from the listener, since cfg.port may be absent and is then passed to the bind
  // as 0.
  options.port = listener.port;
  options.managed = cfg.managed;
  Result<std::shared_ptr<const AccessConfig>> access = AccessConfig::build(options);
  if (!access.ok()) {
    ::close(listener.fd);
    return access.error();
  }
  // Set only once the build has succeeded, so after an earlier failure remove_files() finds a null
  // pointer and does nothing.
  access_ = *access;

  auto state = std::make_shared<FrontState>();
  state->registry = std::move(registry);
  state->access = access_;
  state->auth_status_text = to_json_text(access_->status_json());
  thread_ = start_http_front(listener, std::move(state));

  HttpStartInfo info;
  info.http_auth = access_->status_json();
  info.http_port = listener.port;
  info.http_token = access_->root_token;
  return info;
}

void HttpFront::remove_files() const {
  if (access_) access_->remove_files();
}

void HttpFront::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace vmr::data
