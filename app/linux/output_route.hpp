#pragma once

#include <sys/types.h>

#include <cerrno>

namespace dravel {

// The ways bytes can take to the output name.
enum class OutputRoute {
  CreateNew,       // a new file, written without a name and then linked under the output name
  ReplaceWhole,    // a new file with the earlier one's attributes, flushed and renamed over it
  RewriteInPlace,  // the file at the name itself: its space reserved, overwritten, then cut to length
  WriteThrough,    // a FIFO or a device, written in order as any plain open would
};

// What the system said of the output name once it was opened as a plain open opens it.
struct OutputFacts {
  bool nameTaken = false;        // something stands at the name: a file, a link, a FIFO, a device
  bool regular = false;          // the file opened is a regular file
  nlink_t links = 0;             // its number of names
  bool createdByOpen = false;    // a dangling link whose target the open itself created
  bool holderFound = false;      // the directory that holds it, checked to name that very file
  bool namesStay = false;        // that directory is append-only: a name made there cannot be removed
  bool copiesOnWrite = false;    // a regular file with bytes whose overwrite needs new blocks (btrfs, a reflink)
  bool overwritesInput = false;  // it is the input itself
};

// The whole policy of the first choice. Other names must show the new bytes too; a file
// only just created, or one without a directory to rename in (a deleted file behind
// /proc), has no earlier output to keep; where no name could be taken away again, nothing
// is named beside the output.
constexpr OutputRoute choose_route(const OutputFacts& facts) {
  if (!facts.nameTaken) return OutputRoute::CreateNew;
  if (!facts.regular) return OutputRoute::WriteThrough;
  if (facts.links != 1 || facts.createdByOpen || !facts.holderFound || facts.namesStay) {
    return OutputRoute::RewriteInPlace;
  }
  return OutputRoute::ReplaceWhole;
}

// What can stand in a chosen route's way once it is under way, with the errno that told it.
enum class Setback {
  NoNamelessFile,         // no file without a name (O_TMPFILE) can be made in the directory
  NoNamedFile,            // no file under a hidden name can be made there either
  AttributesRefused,      // the new file cannot take the earlier one's owner, mode, attributes or flags
  RoomForCopyRefused,     // a new file's whole space could not be taken (fallocate)
  RoomInPlaceRefused,     // the space a rewrite in place lacks could not be reserved (fallocate, a size limit)
  DescriptorLinkRefused,  // a file without a name cannot be linked by its descriptor (AT_EMPTY_PATH)
  LinkRefused,            // nor through its entry under /proc
  NoReplaceRefused,       // the rename that must not replace refused (renameat2 RENAME_NOREPLACE)
  RenameRefused,          // the rename over the earlier output refused (a mount at the name)
  NameTaken,              // something took the output name while the new file was written
  Failed,                 // a write, a flush, a clone or a close failed
};

struct Met {
  Setback setback;
  int error = 0;
};

enum class Fallback {
  RewriteInPlace,   // write the file at the name itself (creating it as a plain open would)
  NamedTemporary,   // the bytes go into a new file under a hidden name, named as before
  ChooseAgain,      // choose again for what now stands at the name, the new bytes in hand
  LinkThroughProc,  // the same naming, through the descriptor's entry under /proc
  LinkThenUnlink,   // the same naming, by a second link and the removal of the hidden name
  WriteUnreserved,  // the same step without asking for space first, as a plain write goes
  StreamInMemory,   // the input's stream waits in memory until it is converted
  GiveUp,           // the create line, with the earlier output as it was
};

constexpr bool no_reservations_here(int error) { return error == EOPNOTSUPP || error == ENOSYS; }
constexpr bool no_room(int error) { return error == ENOSPC || error == EDQUOT; }
// The link calls' refusals of a kind that another way of linking may not meet: no /proc,
// or no privilege to link a descriptor itself.
constexpr bool link_not_allowed(int error) { return error == ENOENT || error == EPERM; }

// Every fallback from one step to another, decided here alone; the steps only report what
// they met.
constexpr Fallback fallback_for(OutputRoute route, Met met, const OutputFacts& facts) {
  if (met.setback == Setback::Failed) return Fallback::GiveUp;
  switch (route) {
    case OutputRoute::CreateNew:
      switch (met.setback) {
        case Setback::NoNamelessFile:
          // Where no name may be made beside it, the name itself is created, as a plain open
          // creates it.
          return facts.namesStay ? Fallback::RewriteInPlace : Fallback::NamedTemporary;
        case Setback::DescriptorLinkRefused:
          return link_not_allowed(met.error) ? Fallback::LinkThroughProc : Fallback::GiveUp;
        case Setback::LinkRefused:
          if (!link_not_allowed(met.error)) return Fallback::GiveUp;
          return facts.namesStay ? Fallback::RewriteInPlace : Fallback::NamedTemporary;
        case Setback::NoReplaceRefused:
          // Where the file system cannot rename without replacing, a second link does the same.
          if (met.error == EINVAL) return Fallback::LinkThenUnlink;
          return met.error == EEXIST ? Fallback::ChooseAgain : Fallback::GiveUp;
        case Setback::NameTaken:
          return Fallback::ChooseAgain;
        case Setback::NoNamedFile:  // the directory refused a new file, as it would a plain open
        case Setback::AttributesRefused:
        case Setback::RoomForCopyRefused:
        case Setback::RoomInPlaceRefused:
        case Setback::RenameRefused:
        case Setback::Failed:
          return Fallback::GiveUp;
      }
      return Fallback::GiveUp;
    case OutputRoute::ReplaceWhole:
      switch (met.setback) {
        case Setback::NoNamelessFile:
          return Fallback::NamedTemporary;
        case Setback::RoomForCopyRefused:
          if (no_reservations_here(met.error)) return Fallback::WriteUnreserved;
          // Room for the stream, but not for a second copy: the file itself takes it.
          return no_room(met.error) ? Fallback::RewriteInPlace : Fallback::GiveUp;
        case Setback::DescriptorLinkRefused:
          return link_not_allowed(met.error) ? Fallback::LinkThroughProc : Fallback::RewriteInPlace;
        case Setback::NoNamedFile:
        case Setback::AttributesRefused:
        case Setback::LinkRefused:
        case Setback::RenameRefused:
          return Fallback::RewriteInPlace;
        case Setback::RoomInPlaceRefused:
        case Setback::NoReplaceRefused:
        case Setback::NameTaken:
        case Setback::Failed:
          return Fallback::GiveUp;
      }
      return Fallback::GiveUp;
    case OutputRoute::RewriteInPlace:
      switch (met.setback) {
        // The new file the stream waits in, where the output is the input itself or copies
        // on write: a file that copies on write is never overwritten without its new
        // blocks in hand, the input's stream waits in memory instead.
        case Setback::NoNamelessFile:
          if (!facts.namesStay && facts.holderFound) return Fallback::NamedTemporary;
          return facts.copiesOnWrite ? Fallback::GiveUp : Fallback::StreamInMemory;
        case Setback::NoNamedFile:
          return facts.copiesOnWrite ? Fallback::GiveUp : Fallback::StreamInMemory;
        case Setback::RoomForCopyRefused:
          if (no_reservations_here(met.error)) return Fallback::WriteUnreserved;
          return facts.copiesOnWrite ? Fallback::GiveUp : Fallback::StreamInMemory;
        case Setback::RoomInPlaceRefused:
          return no_reservations_here(met.error) ? Fallback::WriteUnreserved : Fallback::GiveUp;
        case Setback::AttributesRefused:
        case Setback::DescriptorLinkRefused:
        case Setback::LinkRefused:
        case Setback::NoReplaceRefused:
        case Setback::RenameRefused:
        case Setback::NameTaken:
        case Setback::Failed:
          return Fallback::GiveUp;
      }
      return Fallback::GiveUp;
    case OutputRoute::WriteThrough:
      return Fallback::GiveUp;
  }
  return Fallback::GiveUp;
}

}  // namespace dravel
