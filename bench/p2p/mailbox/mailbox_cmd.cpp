// The mailbox benchmark's native half.
//   bench_mailbox_cmd ROOT METHOD PARAMS_JSON
//       runs one mailbox command as the daemon's dispatcher does; prints its
//       reply and wall time as one JSON line
//   bench_mailbox_cmd --upload ENDPOINT BUCKET PREFIX DIR
//       puts every file of DIR (create-only, in name order) through the S3
//       client under PREFIX; prints the wall time of the puts alone
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mailbox/commands.h"
#include "s3/s3_store.h"
#include "vmr/common/files.h"

namespace {

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int upload(const std::string& endpoint, const std::string& bucket, const std::string& prefix, const std::string& dir) {
  auto store = vmr::s3::S3Store::open({endpoint, "us-east-1", bucket, "bench", "bench-secret"});
  if (!store.ok()) return std::fprintf(stderr, "%s\n", store.message().c_str()), 1;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  std::vector<std::string> bodies;
  for (const auto& f : files) bodies.push_back(*vmr::read_file(dir + "/" + f));
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < files.size(); ++i) {
    auto r = store->put(prefix + files[i], bodies[i], true);
    if (!r.ok()) return std::fprintf(stderr, "%s\n", r.message().c_str()), 1;
  }
  std::printf("{\"objects\":%zu,\"seconds\":%f}\n", files.size(), since(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--upload") return upload(argv[2], argv[3], argv[4], argv[5]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT METHOD PARAMS_JSON | --upload ENDPOINT BUCKET PREFIX DIR\n", argv[0]);
    return 2;
  }
  vmr::mailbox::MailboxContext ctx;
  ctx.root = argv[1];
  ctx.records_root = argv[1];
  ctx.device_key_hex = std::string(64, 'b');
  auto params = vmr::parse_json_text(argv[3]);
  if (!params.ok()) return 2;
  auto start = std::chrono::steady_clock::now();
  auto r = vmr::mailbox::run_mailbox_command(ctx, "velmora", argv[2], *params);
  double seconds = since(start);
  vmr::Json out = vmr::Json::object();
  if (r.ok()) out.set("result", *r);
  else out.set("error", r.message());
  out.set("seconds", seconds);
  std::printf("%s\n", vmr::to_json_text(out).c_str());
  return r.ok() ? 0 : 1;
}
