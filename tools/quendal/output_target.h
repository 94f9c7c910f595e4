// What an output path names, and how a command writes there: a regular file
// (or a missing one) is written under a temporary name beside it and renamed
// over it once complete, keeping the old file's mode and owner where it can;
// anything else (a character device, a FIFO, a socket) is opened and written
// directly, since a rename would replace the node itself. A symbolic link is
// followed: the file it leads to is written, not the link.
#ifndef QUENDAL_TOOLS_QUENDAL_OUTPUT_TARGET_H
#define QUENDAL_TOOLS_QUENDAL_OUTPUT_TARGET_H

#include <sys/stat.h>

#include <string>

namespace quendal_tool {

struct OutputTarget {
  enum Kind {
    kReplace,  // a regular file or none: temporary file and rename
    kDirect,   // a device, FIFO or socket: opened and written in place
  };
  Kind kind = kReplace;
  std::string path;     // the path to write: the link's final target
  bool exists = false;  // something is there (st holds what)
  struct stat st {};
};

// Follows `path` through its symbolic links (at most 40) and tells what is
// at the end. Fails (exit code 1) for a folder, a loop of links or a path
// that cannot be looked at, naming the path.
OutputTarget ResolveOutput(const std::string& path);

// Makes a temporary file beside the target (`path` + ".XXXXXX"), open for
// writing and locked (flock) for as long as fd stays open, with the mode a
// new file gets. Fails naming the path.
int MakeTempBeside(const OutputTarget& target, std::string& temp);

// Gives the temporary file fd the mode and owner of the file it is about to
// replace (the owner where the process may); nothing for a new file. False
// (errno set) when the mode cannot be set.
bool TakeOverModeAndOwner(int fd, const OutputTarget& target);

// Opens a kDirect target for writing, without truncating or creating it.
// Fails naming the path.
int OpenDirect(const OutputTarget& target);

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_OUTPUT_TARGET_H
