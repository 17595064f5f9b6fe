#pragma once

// Every message the program shows goes through these printers, on standard
// output. Line printers join their pieces with single blanks; the coloured
// ones colour the line only when standard output is a terminal.

#include <string>

#include "quorin/util/error.h"
#include "quorin/util/pieces.h"
#include "quorin/util/seams.h"

namespace quorin::term {

inline constexpr const char* kCyan = "36";
inline constexpr const char* kBlue = "34";
inline constexpr const char* kYellow = "33";
inline constexpr const char* kGreen = "32";
inline constexpr const char* kBoldRed = "31;1";

// Whether to colour: only on a terminal, and never while NO_COLOR holds any
// non-empty value (https://no-color.org).
bool ColourWanted(bool stdout_is_terminal, const Environ& environ);

// `line` wrapped in the colour's start and reset sequences when colour is on.
std::string Colorize(const Seams& seams, const char* codes,
                     const std::string& line);

void Print(Seams& seams, const Pieces& pieces);
void Println(Seams& seams, const Pieces& pieces);
void Printf(Seams& seams, const std::string& formatted);
void Infoln(Seams& seams, const Pieces& pieces);
void Warningln(Seams& seams, const Pieces& pieces);
void Successln(Seams& seams, const Pieces& pieces);
// Outside production also logs where the error was reported (verbosity 1).
void Errorln(Seams& seams, const Pieces& pieces);
[[noreturn]] void Fatalln(Seams& seams, const Pieces& pieces);
// Nothing without an error; otherwise its text in bold red and exit 1.
void ExitOnError(Seams& seams, const Error& err);

}  // namespace quorin::term
