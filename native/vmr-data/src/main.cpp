// vmr_data: the data service. Start-up and the command channel live in the
// process area (process/startup.h); this file wires in the areas above it:
// the collections area's loader, the namespace registry and the HTTP front
// fill the ServiceHooks.
#include <malloc.h>

#include "collections/declarations.h"
#include "http/front.h"
#include "ns/namespace.h"
#include "process/startup.h"

int main(int argc, char** argv) {
  using namespace vmr::data;
  // Memory a request frees at the top of its thread's heap goes back to the
  // system only beyond 8 MiB (the C library's default is 128 KiB, adjusted
  // as large blocks come and go), and blocks up to 4 MiB come from the heap
  // rather than a mapping of their own. Otherwise a small write, which frees
  // a few hundred KiB of statement and page memory, hands those pages back
  // every time and faults them in again on the next request: more than the
  // write's own work costs. The engine hands its idle memory back itself.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  ServiceHooks hooks;
  hooks.collections = load_declared_collections;
  // The registry lives for the whole process; the HTTP front shares it.
  SharedRegistry registry;
  hooks.build_registry = [&registry](ServiceContext& ctx) -> vmr::Result<std::vector<std::string>> {
    registry = ctx.config.data_root_mode
                   ? std::make_shared<NamespaceRegistry>(ctx.config.path, ctx.main, ctx.collections)
                   : NamespaceRegistry::single_file_namespaces(ctx.main, ctx.main_db_path);
    return list_namespace_names(*registry);
  };
  HttpFront front;
  hooks.start_http = [&front, &registry](ServiceContext& ctx) { return front.start(ctx, registry); };
  hooks.remove_files = [&front] { front.remove_files(); };
  hooks.wait_http = [&front] { front.wait(); };
  return run_service(argc, argv, std::move(hooks));
}
