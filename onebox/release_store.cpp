#include "onebox/release_store.h"

#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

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

void Serve(const std::string& dir, const std::string& rel,
           httplib::Response& res) {
  const std::string path = dir + "/" + rel;
  struct stat st;
  if (!SafeRelativePath(rel) || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  const bool json =
      rel.size() >= 5 && rel.compare(rel.size() - 5, 5, ".json") == 0;
  res.set_content(body.str(),
                  json ? "application/json" : "application/octet-stream");
}

}  // namespace

void MountReleaseStore(httplib::Server& routes, const std::string& dir) {
  for (const char* prefix : kPrefixes) {
    const std::string pattern = std::string(prefix) + "(.+)";
    routes.Get(pattern,
               [dir](const httplib::Request& req, httplib::Response& res) {
                 Serve(dir, req.matches[1], res);
               });
  }
}

}  // namespace onebox
