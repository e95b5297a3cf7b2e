#pragma once

#include <sys/types.h>

namespace dravel {

// The ways bytes can take to the output name.
enum class OutputRoute {
  CreateNew,       // a new file, written without a name and then linked under the output name
  ReplaceWhole,    // a new file with the earlier one's attributes, flushed and renamed over it
  RewriteInPlace,  // the earlier file itself: its space taken first, overwritten, then cut to length
  WriteThrough,    // a FIFO or a device, written in order as any plain open would
};

// What the system said of the output name once it was opened as a plain open opens it.
struct OutputFacts {
  bool nameTaken = false;      // something stands at the name: a file, a link, a FIFO, a device
  bool regular = false;        // the file opened is a regular file
  nlink_t links = 0;           // its number of names
  bool createdByOpen = false;  // a dangling link whose target the open itself created
  bool holderFound = false;    // the directory that holds it, checked to name that very file
};

// The whole policy. A replacement that cannot be made as chosen (the new file cannot take
// the earlier one's owner, mode or attributes, or its directory takes no new file or no
// rename) is written in place instead.
constexpr OutputRoute choose_route(const OutputFacts& facts) {
  if (!facts.nameTaken) return OutputRoute::CreateNew;
  if (!facts.regular) return OutputRoute::WriteThrough;
  // Other names must show the new bytes too; a file only just created, or one without a
  // directory to rename in (a deleted file behind /proc), has no earlier output to keep.
  if (facts.links != 1 || facts.createdByOpen || !facts.holderFound) return OutputRoute::RewriteInPlace;
  return OutputRoute::ReplaceWhole;
}

}  // namespace dravel
