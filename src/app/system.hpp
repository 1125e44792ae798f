// The updater's dealings with the operating system (system_win32.cpp, system_linux.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "app/updatemain.hpp"

namespace kolbrin::app::sys {

// The full path of the running executable (UTF-8).
std::string executable_path();

// Command-line argument 1, empty when absent. Windows reads it from the command line as the
// system hands it over (GetCommandLineW); elsewhere it is argv[1].
std::string argument1(int argc, char** argv);

// Starts the main program with the single argument "dontupdate", without waiting for it: the
// file kolbrin.exe in the updater directory, or, only where there is none, the bare name as the
// system's search finds it. `owner` is the window that owns the start (Windows). A failure to
// start is the system's own business and is not reported.
void start_main_program(const std::string& updater_directory, std::intptr_t owner);

// Deletes a file; a missing one is no error.
void delete_file(const std::string& path);

} // namespace kolbrin::app::sys

namespace kolbrin::app {

// The updater directory of an executable path: up to and including its last separator
// ("\", ":" or "/").
std::string directory_of(const std::string& executable_path);

// The run's services as the program uses them on this system.
Services system_services(int argc, char** argv, std::intptr_t owner_window);

} // namespace kolbrin::app
