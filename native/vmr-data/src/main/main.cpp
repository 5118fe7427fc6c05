// vmr_data: the data service. Start-up and the command channel live in the
// core area (main/startup.h); this file wires in the areas that link the
// core: the namespace registry and the HTTP front fill the ServiceHooks.
#include "main/startup.h"

int main(int argc, char** argv) {
  vmr::data::ServiceHooks hooks;
  // SEAM (namespaces): hooks.build_registry = ...;
  // SEAM (HTTP front): hooks.start_http = ...; hooks.remove_files = ...; hooks.wait_http = ...;
  return vmr::data::run_service(argc, argv, std::move(hooks));
}
