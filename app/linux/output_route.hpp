#pragma once

#include <sys/types.h>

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
  bool nameTaken = false;      // something stands at the name: a file, a link, a FIFO, a device
  bool regular = false;        // the file opened is a regular file
  nlink_t links = 0;           // its number of names
  bool createdByOpen = false;  // a dangling link whose target the open itself created
  bool holderFound = false;    // the directory that holds it, checked to name that very file
  bool namesStay = false;      // that directory is append-only: a name made there cannot be removed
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

// What can stand in a chosen route's way once it is under way.
enum class Setback {
  NoTemporary,        // no file without a name can be made, and a named one could not be removed
  AttributesRefused,  // the new file cannot take the earlier one's owner, mode, attributes or flags
  NoRoomForCopy,      // the file system or a quota has no room for a second whole copy
  NoRoom,             // the new file's space could not be reserved for another reason (a size limit)
  LinkRefused,        // a file without a name cannot be given one (no /proc, no privilege)
  RenameRefused,      // the directory refuses the rename (a mount at the name)
  NameTaken,          // something took the output name while the new file was written
};

enum class Fallback {
  RewriteInPlace,  // write the file at the name itself (creating it as a plain open would)
  NamedTemporary,  // the bytes go into a new file under a hidden name, named as before
  ChooseAgain,     // choose again for what now stands at the name, the new bytes in hand
  GiveUp,          // the create line, with the earlier output as it was
};

// Every fallback from one route to another, decided here alone.
constexpr Fallback fallback_for(OutputRoute route, Setback setback, const OutputFacts& facts) {
  switch (route) {
    case OutputRoute::CreateNew:
      switch (setback) {
        case Setback::NoTemporary:
          // Where no name may be made beside it, the name itself is created, as a plain open
          // creates it; elsewhere the directory refused a new file, as it would a plain open.
          return facts.namesStay ? Fallback::RewriteInPlace : Fallback::GiveUp;
        case Setback::LinkRefused:
          return facts.namesStay ? Fallback::RewriteInPlace : Fallback::NamedTemporary;
        case Setback::NameTaken:
          return Fallback::ChooseAgain;
        case Setback::AttributesRefused:
        case Setback::NoRoomForCopy:
        case Setback::NoRoom:
        case Setback::RenameRefused:
          return Fallback::GiveUp;
      }
      return Fallback::GiveUp;
    case OutputRoute::ReplaceWhole:
      switch (setback) {
        case Setback::NoTemporary:
        case Setback::AttributesRefused:
        case Setback::NoRoomForCopy:
        case Setback::LinkRefused:
        case Setback::RenameRefused:
          return Fallback::RewriteInPlace;
        case Setback::NoRoom:
        case Setback::NameTaken:
          return Fallback::GiveUp;
      }
      return Fallback::GiveUp;
    case OutputRoute::RewriteInPlace:
    case OutputRoute::WriteThrough:
      return Fallback::GiveUp;
  }
  return Fallback::GiveUp;
}

}  // namespace dravel
