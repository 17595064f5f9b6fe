// Times building the change records of a review range against the one
// `git diff` run they start from. Conduit calls go to a transport that
// counts them and answers at once.
//
// Usage: review_bench REPO BASE [RUNS]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quorin/review/change_records.h"
#include "quorin/review/git_exec.h"
#include "quorin/review/patch_text.h"
#include "support/records_bench.h"

namespace {

// This process's resident size now, in KiB: in all, or of one kind
// ("RssAnon:", "RssFile:").
long ResidentKib(const std::string& kind = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(kind, 0) == 0) {
      return std::atol(line.c_str() + kind.size());
    }
  }
  return 0;
}

struct Peak {
  long before_kib = 0;  // resident when the records start
  long peak_kib = 0;    // the most resident at any time up to their end
  // Resident at their end: memory of the process's own, and pages of the
  // program and its libraries (code, which the kernel maps in ahead).
  long anon_kib = 0, file_kib = 0;
};

// Runs `build` once in a child process of its own, so that the peak is the
// records' and not what earlier runs left behind; git's own processes are
// not counted.
template <typename F>
Peak PeakOfChild(F&& build) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Peak peak;
    peak.before_kib = ResidentKib();
    build();
    peak.anon_kib = ResidentKib("RssAnon:");
    peak.file_kib = ResidentKib("RssFile:");
    rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    peak.peak_kib = usage.ru_maxrss;
    ssize_t put = ::write(fds[1], &peak, sizeof peak);
    ::_exit(put == sizeof peak ? 0 : 1);
  }
  ::close(fds[1]);
  Peak peak;
  if (pid < 0 || ::read(fds[0], &peak, sizeof peak) != sizeof peak) peak = {};
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: review_bench REPO BASE [RUNS]\n";
    return 2;
  }
  const std::string repo = argv[1];
  const std::string base = argv[2];
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;

  std::string home = std::filesystem::temp_directory_path() / "review_bench";
  std::filesystem::create_directories(home);
  if (quorin::Error err = bench::WriteLogin(home)) {
    std::cerr << err->Text() << "\n";
    return 1;
  }
  bench::RealSeams real(repo, home);
  quorin::Seams& seams = real.seams;
  bench::StandInConduit& conduit = real.conduit;

  auto head = quorin::review::execLocal(seams, "git rev-parse HEAD");
  auto base_hash = quorin::review::execLocal(seams, "git rev-parse", {base});
  if (!head.ok() || !base_hash.ok()) {
    std::cerr << "not a repository with " << base << "\n";
    return 1;
  }

  auto build_records = [&] {
    quorin::review::information info;
    info.workingDirectory = repo;
    info.workingCopy = {{"vcsType", "git"},
                        {"vcsRoot", repo},
                        {"resolvedBaseCommit", base_hash.value()}};
    return quorin::review::generateChanges(seams, info).changes;
  };
  // Measured first, while this process holds nothing else of size.
  Peak peak = PeakOfChild([&] { build_records(); });

  std::vector<double> diff_times, record_times, patch_times, ratios;
  size_t diff_bytes = 0, records = 0, text_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    diff_times.push_back(bench::Seconds([&] {
      auto text = quorin::review::execLocal(
          seams,
          "git diff --no-ext-diff --no-textconv --no-color --src-prefix=a/ "
          "--dst-prefix=b/ -U32767 -M -C",
          {base_hash.value(), head.value(), "--"});
      diff_bytes = text.ok() ? text.value().size() : 0;
    }));
    conduit.calls.clear();
    quorin::review::ChangesText built;
    record_times.push_back(bench::Seconds([&] {
      built = build_records();
      records = built.size();
    }));
    ratios.push_back(record_times.back() / diff_times.back());
    // The patch text of the same diff, from the records as the server
    // gives them back; binary contents come from a stand-in download.
    const std::string text = built.Text();
    text_bytes = text.size();
    built = {};
    const nlohmann::json sent = nlohmann::json::parse(text);
    std::vector<quorin::review::Change> changes;
    for (const auto& [path, record] : sent.items()) {
      changes.push_back(quorin::review::DecodeChange(record).value());
    }
    const std::string blob(4096, 'b');
    patch_times.push_back(bench::Seconds([&] {
      quorin::review::BuildPatch(
          seams, changes,
          [&](const std::string&, const std::string&) { return blob; });
    }));
  }
  double diff = bench::Median(diff_times), built = bench::Median(record_times);
  std::printf(
      "git diff -U32767 -M -C: %.3f s median, %.3f s best (%zu bytes of "
      "diff)\n",
      diff, bench::Best(diff_times), diff_bytes);
  std::printf(
      "generateChanges:        %.3f s median, %.3f s best (%zu records, "
      "%zu bytes of JSON)\n",
      built, bench::Best(record_times), records, text_bytes);
  std::printf(
      "ratio:                  %.2fx of medians, %.2fx best, %.2fx median "
      "of runs (target 1.2x; %d runs)\n",
      built / diff, bench::Best(record_times) / bench::Best(diff_times),
      bench::Median(ratios), runs);
  const double diff_mib = diff_bytes / 1048576.0;
  std::printf(
      "records peak RSS:       %.1f MiB (%.1f MiB at their start, +%.1f MiB);"
      " %.2fx the diff text (target below 3x)\n",
      peak.peak_kib / 1024.0, peak.before_kib / 1024.0,
      (peak.peak_kib - peak.before_kib) / 1024.0,
      peak.peak_kib / 1024.0 / diff_mib);
  std::printf(
      "  resident at their end: %.1f MiB of data, %.1f MiB of program "
      "pages\n",
      peak.anon_kib / 1024.0, peak.file_kib / 1024.0);
  std::printf("patch text:             %.3f s (%.2fx the git diff)\n",
              bench::Median(patch_times), bench::Median(patch_times) / diff);
  for (const auto& [method, count] : conduit.calls) {
    std::printf("%-23s %d calls per run\n", (method + ":").c_str(), count);
  }
  return 0;
}
