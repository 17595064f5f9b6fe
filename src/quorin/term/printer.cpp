/*
 * Sends the program's messages to seams.out and flushes after each one. Plain, info and success
 * lines go straight to Write, while warnings and errors pass through DiagnosticLine, which chooses
 * between seams.out and the stream given to SetErrorStream. That choice also depends on a
 * process-wide flag that a DiagnosticsOnErrorStream switches for its lifetime. Fatalln and
 * ExitOnError print first and then leave through seams.exiter.
 */
#include "quorin/term/printer.h"

#include <ostream>

#include "quorin/diag/traceable_error.h"
#include "quorin/term/error_stream.h"
#include "quorin/util/exit_status.h"

namespace quorin::term {

bool ColourWanted(bool stdout_is_terminal, const Environ& environ) {
  // A dumb terminal (Emacs' shell, some CI consoles) prints escape sequences
  // as they are.
  return stdout_is_terminal && environ.GetOr("NO_COLOR").empty() &&
         environ.GetOr("TERM") != "dumb";
}
namespace {

// One process has one standard error and runs one command at a time.
std::ostream* error_stream = nullptr;
bool diagnostics_on_error_stream = false;

void Write(Seams& seams, const std::string& text) {
  // A failed write to the terminal is not worth failing the command for.
  *seams.out << text << std::flush;
  // A stream's error state sticks: without this reset, one failed write would silence every later
  // message.
  seams.out->clear();
}

void ColourLine(Seams& seams, const char* codes, const Pieces& pieces) {
  // The newline is joined before colouring, so the reset sequence comes after it, at the start of
  // the next line.
  Write(seams, Colorize(seams, codes, SprintlnPieces(pieces)));
}

// Errors and warnings stay out of records a script reads from standard
// output.
void DiagnosticLine(Seams& seams, const char* codes, const Pieces& pieces) {
  // The flag without a stream falls back to seams.out, so the message still appears. The other
  // branch writes no colour codes, since seams.colour describes standard output, and flushes
  // seams.out first to keep the two in order.
  if (!diagnostics_on_error_stream || error_stream == nullptr) {
    ColourLine(seams, codes, pieces);
    return;
  }
  *seams.out << std::flush;
  *error_stream << SprintlnPieces(pieces) << std::flush;
  error_stream->clear();
}

void TraceOutsideProd(Seams& seams, diag::SourceLocation where) {
  if (seams.env != "prod") {
    diag::Log(diag::TraceableError::New({}, where)->Internal());
  }
}

}  // namespace

void SetErrorStream(std::ostream* err) { error_stream = err; }

DiagnosticsOnErrorStream::DiagnosticsOnErrorStream(bool on)
    : before_(diagnostics_on_error_stream) {
  diagnostics_on_error_stream = on;
}

DiagnosticsOnErrorStream::~DiagnosticsOnErrorStream() {
  // Restoring the earlier value, not false, lets these objects nest, provided they end in reverse
  // order of creation.
  diagnostics_on_error_stream = before_;
}

std::string Colorize(const Seams& seams, const char* codes,
                     const std::string& line) {
  if (!seams.colour) return line;
  return std::string("\x1b[") + codes + "m" + line + "\x1b[0m";
}

void Print(Seams& seams, const Pieces& pieces) {
  Write(seams, SprintPieces(pieces));
}

void Println(Seams& seams, const Pieces& pieces) {
  Write(seams, SprintlnPieces(pieces));
}

void Printf(Seams& seams, const std::string& formatted) {
  Write(seams, formatted);
}

void Infoln(Seams& seams, const Pieces& pieces) {
  ColourLine(seams, kCyan, pieces);
}

void Warningln(Seams& seams, const Pieces& pieces) {
  DiagnosticLine(seams, kYellow, pieces);
}

void Successln(Seams& seams, const Pieces& pieces) {
  ColourLine(seams, kGreen, pieces);
}

void Errorln(Seams& seams, const Pieces& pieces) {
  DiagnosticLine(seams, kBoldRed, pieces);
  TraceOutsideProd(seams, diag::SourceLocation::Current());
}

void Fatalln(Seams& seams, const Pieces& pieces) {
  DiagnosticLine(seams, kBoldRed, pieces);
  TraceOutsideProd(seams, diag::SourceLocation::Current());
  // The header declares this function noreturn, so Exit must not come back; the real exiter throws
  // ExitRequest.
  seams.exiter->Exit(kExitFailure);
}

void ExitOnError(Seams& seams, const Error& err) {
  if (!err) return;
  DiagnosticLine(seams, kBoldRed, {err->Text()});
  if (seams.env != "prod") diag::Log(err);
  seams.exiter->Exit(kExitFailure);
}

}  // namespace quorin::term
