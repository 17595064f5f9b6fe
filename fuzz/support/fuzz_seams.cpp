/*
 * Builds the fake surroundings a fuzz target runs in, with a temporary home folder that the
 * constructor makes and the destructor removes.
 */
#include "fuzz_seams.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace quorin::fuzz {
namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return std::remove(path);
}

}  // namespace

FuzzSeams::FuzzSeams() {
  char pattern[] = "/tmp/quorin-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  home_ = pattern;
  environ.values["HOME"] = home_;
  seams_.in = &in;
  seams_.out = &out;
  seams_.env = "prod";
  seams_.home = home_;
  seams_.cwd = home_;
  seams_.exiter = &exiter;
  seams_.clock = &clock;
  seams_.environ = &environ;
  seams_.files = &files;
  seams_.http = &http;
  seams_.processes = &processes;
}

FuzzSeams::~FuzzSeams() { RemoveTree(home_); }

void FuzzSeams::Reset() {
  in.str("");
  // Reading to the end leaves the stream's eof flag set, and str() does not clear it.
  in.clear();
  out.str("");
  out.clear();
  http.sent = 0;
  seams_.env = "prod";
}

void WriteFixture(const std::string& path, const std::string& data) {
  // Starting at 1 skips the root slash: /a/b/c makes /a, then /a/b. For a folder that exists,
  // mkdir just fails.
  for (std::size_t at = path.find('/', 1); at != std::string::npos;
       at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0700);
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << data;
  if (!file.flush()) std::abort();
}

void RemoveTree(const std::string& path) {
  // Contents go before their folder, since remove() needs it empty; FTW_PHYS removes a symbolic
  // link, not its target.
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace quorin::fuzz
