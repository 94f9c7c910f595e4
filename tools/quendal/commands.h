// The subcommands of the quendal tool; each file adds one to the program.
#ifndef QUENDAL_TOOLS_QUENDAL_COMMANDS_H
#define QUENDAL_TOOLS_QUENDAL_COMMANDS_H

#include <CLI/CLI.hpp>

namespace quendal_tool {

// quendal bundle dump|pack: serialized BI containers and their JSON form.
void AddBundleCommand(CLI::App& app);
// quendal get: a download through the library's HTTP client.
void AddGetCommand(CLI::App& app);
// quendal tea encrypt|decrypt: the TEA chaining modes.
void AddTeaCommand(CLI::App& app);
// quendal text: conversion between GBK, UTF-8 and UTF-16LE.
void AddTextCommand(CLI::App& app);

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_COMMANDS_H
