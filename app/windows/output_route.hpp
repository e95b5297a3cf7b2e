#pragma once

namespace dravel {

// The ways bytes can take to the output name.
enum class OutputRoute {
  CreateNew,       // a new hidden file beside the name, marked for deletion, then linked under it
  ReplaceWhole,    // the same new file, flushed and renamed over the earlier output
  RewriteInPlace,  // the earlier output itself: its new space reserved, overwritten, then cut to length
};

// What the output name showed once links were followed.
struct OutputFacts {
  bool nameTaken = false;  // an earlier output stands there
};

// The first choice: a new file always takes the name, so that other hard links to an
// earlier output keep the earlier bytes.
constexpr OutputRoute choose_route(const OutputFacts& facts) {
  return facts.nameTaken ? OutputRoute::ReplaceWhole : OutputRoute::CreateNew;
}

// What can stand in a chosen route's way.
enum class Setback {
  NoTemporary,    // the directory takes no new file
  NoRoomForCopy,  // the volume or a quota has no room for the new file beside the earlier output
  NoRoom,         // the new file's space could not be reserved for another reason
  LinkRefused,    // the file system has no hard links
  NameTaken,      // something took the output name while the new file was written
  RenameRefused,  // the earlier output cannot be replaced: another program holds it without sharing deletion
};

enum class Fallback {
  RewriteInPlace,  // write the earlier output itself, where it opens for writing as a plain open would
  RenameInstead,   // give the new file the name by a rename that replaces nothing
  ChooseAgain,     // choose again for what now stands at the name, the new bytes in hand
  GiveUp,          // the create line, with the earlier output as it was
};

// Every fallback from one route to another, decided here alone. A failed write never
// falls back: bytes written in place of the earlier ones could not be taken back.
constexpr Fallback fallback_for(OutputRoute route, Setback setback) {
  switch (route) {
    case OutputRoute::CreateNew:
      switch (setback) {
        case Setback::LinkRefused:
          return Fallback::RenameInstead;
        case Setback::NameTaken:
          return Fallback::ChooseAgain;  // as if it had stood there from the start
        case Setback::NoTemporary:
        case Setback::NoRoomForCopy:
        case Setback::NoRoom:
        case Setback::RenameRefused:
          return Fallback::GiveUp;
      }
      return Fallback::GiveUp;
    case OutputRoute::ReplaceWhole:
      switch (setback) {
        case Setback::NoTemporary:
        case Setback::NoRoomForCopy:
        case Setback::RenameRefused:
          return Fallback::RewriteInPlace;
        case Setback::NoRoom:
        case Setback::LinkRefused:
        case Setback::NameTaken:
          return Fallback::GiveUp;
      }
      return Fallback::GiveUp;
    case OutputRoute::RewriteInPlace:
      return Fallback::GiveUp;
  }
  return Fallback::GiveUp;
}

}  // namespace dravel
