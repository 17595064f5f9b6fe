/*
 * Answers HTTP GETs for release files and CI bundles. MountReleaseStore registers the routes; each
 * handler cuts its prefix off the request path and passes the rest to Serve, which reads a file
 * from disk, or to ServeCiBundle, which prefers a file on disk and otherwise builds the bundle in
 * memory. Nothing is cached, so a file put into the folder is seen by the next request.
 */
#include "onebox/release_store.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "onebox/ci_bundles.h"
#include "onebox/encoding.h"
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
  // An empty path would give the loop below no part to refuse, so it is turned away here.
  if (rel.empty() || rel.front() == '/') return false;
  std::istringstream parts(rel);
  std::string part;
  while (std::getline(parts, part, '/')) {
    // The leading-dot test covers ".", ".." and hidden names at once, and the empty test refuses
    // "a//b". A trailing slash yields no empty last part, so "1.0/" passes and is left to the
    // callers' later checks.
    if (part.empty() || part[0] == '.') return false;
  }
  return true;
}

void Serve(const std::string& dir, const std::string& rel, HttpResponse& res) {
  const std::string path = dir + "/" + rel;
  struct stat st;
  // The name check comes first, so a refused path never reaches stat. Directories exist too, hence
  // the test for a regular file.
  if (!SafeRelativePath(rel) || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    res.Set(404, "not found\n", "text/plain");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  // The length test keeps size() - 5 from wrapping around for short names.
  const bool json =
      rel.size() >= 5 && rel.compare(rel.size() - 5, 5, ".json") == 0;
  res.Set(200, body.str(),
          json ? "application/json" : "application/octet-stream");
}

constexpr const char* kBinariesRoots[] = {
    "/velmora-cdn/binaries/",
    "/velmora-dev/binaries/",
    "/binaries/",
};
// Each name serves as URL segment, folder under dir and base name of the archive.
constexpr const char* kCiBundles[] = {"ci-salt", "jenkins-server"};

// <version>/<name>.tar.gz and its .sha1: a file of that path under
// dir/<name> when one is there (a test's own archive), the built bundle
// otherwise. The published digest is always the built bundle's unless a
// .sha1 file is there too.
void ServeCiBundle(const std::string& dir, const std::string& name,
                   const std::string& rel, HttpResponse& res) {
  // "1.4/ci-salt.tar.gz" splits into version "1.4" and tail "ci-salt.tar.gz". Without a slash the
  // tail is empty and matches neither file name below.
  const size_t slash = rel.find('/');
  const std::string version = rel.substr(0, slash);
  const std::string file = name + ".tar.gz";
  const std::string tail =
      slash == std::string::npos ? "" : rel.substr(slash + 1);
  if (!SafeRelativePath(rel) || version.empty() ||
      (tail != file && tail != file + ".sha1")) {
    res.Set(404, "not found\n", "text/plain");
    return;
  }
  struct stat st;
  const std::string own = dir + "/" + name + "/" + rel;
  if (::stat(own.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    Serve(dir + "/" + name, rel, res);
    return;
  }
  // Archive and digest are fetched by separate requests and built anew for each, so they agree
  // only while BuildCiBundle gives the same bytes for the same name and version.
  const std::string bundle = BuildCiBundle(name, version).value_or("");
  if (tail == file) {
    res.Set(200, bundle, "application/gzip");
  } else {
    res.Set(200, Sha1Hex(bundle) + "\n", "text/plain");
  }
}

}  // namespace

void MountReleaseStore(HttpServer& routes, const std::string& dir) {
  for (const char* prefix : kPrefixes) {
    // "/binaries/quorin/" has 17 characters, so "/binaries/quorin/versions.json" leaves
    // "versions.json". The handler relies on being called only for paths that start with the
    // prefix, since substr throws beyond the end.
    const size_t head = std::string_view(prefix).size();
    routes.Route("GET", prefix,
                 [dir, head](const HttpRequest& req, HttpResponse& res) {
                   Serve(dir, req.path.substr(head), res);
                 });
  }
  for (const char* root : kBinariesRoots) {
    for (const char* name : kCiBundles) {
      const std::string prefix = std::string(root) + name + "/";
      const std::string bundle = name;
      // The strings are captured by value because the handler runs after this loop's locals are
      // gone.
      routes.Route(
          "GET", prefix,
          [dir, bundle, prefix](const HttpRequest& req, HttpResponse& res) {
            ServeCiBundle(dir, bundle, req.path.substr(prefix.size()), res);
          });
    }
  }
}

}  // namespace onebox
