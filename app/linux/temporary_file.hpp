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

// Which kind of temporary to make.
enum class TemporaryKind {
  Nameless,  // without a name (O_TMPFILE), where the file system allows it
  Named,     // under a random hidden name that the ending signals remove
};

// Makes the file in `directory` with `mode`, which the system narrows by the umask or the
// directory's default ACL as for any new file. Empty when it cannot be made, with errno
// set by the call that refused it.
std::optional<TemporaryFile> create_temporary(int directory, const std::string& outputName, mode_t mode,
                                              TemporaryKind kind);

// The ways a temporary can be named, as the output's fallbacks chose them.
struct NamingWays {
  bool throughProc = false;     // a nameless file is linked through its entry under /proc
  bool linkThenUnlink = false;  // a named one takes a second link and loses its own, not renamed
};

// What naming met; errno says why for every answer but Named and NameTaken.
enum class Naming {
  Named,
  NameTaken,              // something stands at the name, and it was not to be replaced
  DescriptorLinkRefused,  // a nameless file could not be linked by its descriptor
  LinkRefused,            // nor through /proc
  NoReplaceRefused,       // the rename that must not replace was refused
  Refused,                // the directory refuses the rename or the second link
};

// Gives the temporary the name `name` in `directory`: with `replace` in one step over
// whatever stands there, otherwise only while nothing does. Unless it is named, the
// temporary stays as it was.
Naming name_temporary(TemporaryFile& temporary, int directory, const std::string& name, bool replace, NamingWays ways);

// Removes a named temporary's name; a nameless one goes with its descriptor.
void discard_temporary(TemporaryFile& temporary);

}  // namespace dravel
