/*
 * Passes log calls on to glog with the caller's source position. Error, Infoln and Infof are
 * filtered by verbosity and all write at INFO severity; Fatal is not filtered.
 */
#include "quorin/diag/log.h"

#include <glog/logging.h>

#include <cstdlib>

namespace quorin::diag {
namespace {

[[noreturn]] void ExitAfterFatal() { std::exit(255); }

void Write(google::LogSeverity severity, const SourceLocation& where,
           const std::string& text) {
  // The temporary LogMessage writes its line when it is destroyed at the end of this statement; at
  // fatal severity that also ends the process.
  google::LogMessage(where.file, where.line, severity).stream() << text;
}

}  // namespace

void InitLogging(const char* argv0) {
  FLAGS_logtostderr = true;
  FLAGS_log_year_in_prefix = false;
  google::InitGoogleLogging(argv0);
  // Replaces glog's default of aborting after a fatal entry.
  google::InstallFailureFunction(&ExitAfterFatal);
}

int Verbosity() { return FLAGS_v; }

namespace log {

void Fatal(const Pieces& pieces, SourceLocation where) {
  Write(google::GLOG_FATAL, where, SprintPieces(pieces));
  ExitAfterFatal();  // not reached: the logger ends the process
}

void Error(const Pieces& pieces, SourceLocation where) {
  if (Verbosity() >= 1) Write(google::GLOG_INFO, where, SprintPieces(pieces));
}

void Infoln(const Pieces& pieces, SourceLocation where) {
  if (Verbosity() >= 3) {
    std::string line = SprintlnPieces(pieces);
    // Drops the newline from SprintlnPieces, since glog ends the line itself.
    line.pop_back();
    Write(google::GLOG_INFO, where, line);
  }
}

void Infof(const std::string& text, SourceLocation where) {
  if (Verbosity() >= 3) Write(google::GLOG_INFO, where, text);
}

}  // namespace log
}  // namespace quorin::diag
