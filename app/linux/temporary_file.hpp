#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "app/linux/file_descriptor.hpp"

namespace dravel {

// A new file beside the output, read and written through its descriptor: without a name
// where the file system allows it, so that nothing of it can outlive the run; otherwise
// under a random hidden name that the ending signals remove.
struct TemporaryFile {
  FileDescriptor file{-1};
  int directory = -1;  // where it was made; not owned
  std::string name;    // empty while it has none
};

// Which kinds of temporary may be made.
enum class TemporaryKind {
  Any,           // one without a name where the file system allows it, else a named one
  NamelessOnly,  // where a name, once made, could not be removed again
  NamedOnly,     // where a file without a name cannot be given one
};

// Makes the file in `directory` with `mode`, which the system narrows by the umask or the
// directory's default ACL as for any new file. Empty when no allowed kind can be made.
std::optional<TemporaryFile> create_temporary(int directory, const std::string& outputName, mode_t mode,
                                              TemporaryKind kind);

enum class Naming {
  Named,
  NameTaken,    // something stands at the name, and it was not to be replaced
  LinkRefused,  // a file without a name cannot be given one here
  Refused,      // the directory refuses the new name or the rename; errno says why
};

// Gives the temporary the name `name` in `directory`: with `replace` in one step over
// whatever stands there, otherwise only while nothing does. Unless it is named, the
// temporary stays as it was.
Naming name_temporary(TemporaryFile& temporary, int directory, const std::string& name, bool replace);

// Removes a named temporary's name; a nameless one goes with its descriptor.
void discard_temporary(TemporaryFile& temporary);

}  // namespace dravel
