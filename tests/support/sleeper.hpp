// The stand-in for the main program (sleeper.cpp): how it waits for a request to close, per
// platform (sleeper_posix.cpp, sleeper_win32.cpp).
#pragma once

#include <cstddef>
#include <string>

namespace kolbrin::test_support {

// The document the stand-in saves: this many lines, then "end of the document".
inline constexpr std::size_t document_lines = 200000;

// Writes the document to `path`, spread over `seconds` (at once where 0).
void save_document(const std::string& path, int seconds = 0);

// What "save:FILE" and "slowsave:SECONDS:FILE" ask of the stand-in: the file, and how long saving
// takes. False for any other answer to a request to close.
bool saving(const std::string& on_close, std::string& file, int& seconds);

// Runs until asked to close (answering as `on_close` says) or for a minute; the exit status.
int run_until_closed(const std::string& on_close);

// A line the stand-in adds to its record after its arguments: what it inherited that a test
// checks (Windows: "error mode N", the error mode's flags in decimal); empty where there is none.
std::string start_note();

} // namespace kolbrin::test_support
