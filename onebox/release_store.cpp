#include "onebox/release_store.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "onebox/http_server.h"

namespace onebox {
namespace {

constexpr const char* kPrefixes[] = {
    "/velmora-cdn/binaries/quorin/",
    "/velmora-dev/binaries/quorin/",
    "/binaries/quorin/",
};

// Only plain names below the folder: no "..", no hidden files.
bool SafeRelativePath(const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::istringstream parts(rel);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part[0] == '.') return false;
  }
  return true;
}

void Serve(const std::string& dir, const std::string& rel, HttpResponse& res) {
  const std::string path = dir + "/" + rel;
  struct stat st;
  if (!SafeRelativePath(rel) || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    res.Set(404, "not found\n", "text/plain");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  const bool json =
      rel.size() >= 5 && rel.compare(rel.size() - 5, 5, ".json") == 0;
  res.Set(200, body.str(),
          json ? "application/json" : "application/octet-stream");
}

}  // namespace

void MountReleaseStore(HttpServer& routes, const std::string& dir) {
  for (const char* prefix : kPrefixes) {
    const size_t head = std::string_view(prefix).size();
    routes.Route("GET", prefix,
                 [dir, head](const HttpRequest& req, HttpResponse& res) {
                   Serve(dir, req.path.substr(head), res);
                 });
  }
}

}  // namespace onebox
