// Reading a command's input and writing its output.
#ifndef QUENDAL_TOOLS_QUENDAL_IO_H
#define QUENDAL_TOOLS_QUENDAL_IO_H

#include <string>

namespace quendal_tool {

// True for the names of standard input or output: "" and "-".
bool IsStdStream(const std::string& path);

// The name of an input in messages: the path, or "standard input".
std::string InputName(const std::string& path);

// The whole content of the file at path, or of standard input. Fails (exit
// code 1) naming the file and the system's reason.
std::string ReadInput(const std::string& path);

// Writes data to standard output, or to what path names (output_target.h):
// a regular file through a temporary file beside it that is renamed over it
// once everything is written, so that it never holds a partial result and
// keeps its mode and owner; a device or FIFO directly. Fails naming the path.
void WriteOutput(const std::string& path, const std::string& data);

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_IO_H
