#pragma once

namespace dravel {

// The ways bytes can take to the output name.
enum class OutputRoute {
  CreateNew,           // a new hidden file beside the name, marked for deletion, then linked under it
  RenameNew,           // the same new file, given the name by a rename that replaces nothing
  ReplaceWhole,        // the same new file, flushed and renamed over the earlier output
  RewriteInPlace,      // the earlier output itself: its new space reserved, overwritten, then cut to length
  RewriteFromStaging,  // the input itself: the stream in a file of the temporary folder, copied in at the end
  RewriteFromMemory,   // the input itself: the whole stream in memory, written in at the end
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

// What can stand in a route's way, before the first byte or once the stream is written.
enum class Setback {
  NoTemporary,    // the directory takes no new file
  NoRoomForCopy,  // the volume or a quota has no room for the new file beside the earlier output
  NoRoom,         // the new file's space could not be reserved for another reason
  LinkRefused,    // the file system has no hard links
  NameTaken,      // something took the output name while the new file was written
  RenameRefused,  // the earlier output cannot be replaced: another program holds it without sharing deletion
  Unwritable,     // what is at the name does not open for writing as a plain open would
  OutputIsInput,  // the earlier output is the input itself, still being read
  NoRoomToStage,  // the temporary folder takes no file of the stream's length
  WriteFailed,    // a write, a flush or the final attributes failed
  Stopping,       // the console is ending the run
};

enum class Fallback {
  RewriteInPlace,  // write the earlier output itself, where it opens for writing as a plain open would
  RenameInstead,   // give the new file the name by a rename that replaces nothing
  ChooseAgain,     // choose again for what now stands at the name, the new bytes in hand
  StageApart,      // hold the stream in a file of the temporary folder until the input is read
  StageInMemory,   // hold the whole stream in memory until the input is read
  GiveUp,          // the create line, with the earlier output as it was
};

// Every fallback from one route to another, decided here alone. A failed write never
// falls back: bytes written in place of the earlier ones could not be taken back.
constexpr Fallback fallback_for(OutputRoute route, Setback setback) {
  if (setback == Setback::WriteFailed || setback == Setback::Stopping) return Fallback::GiveUp;
  switch (route) {
    case OutputRoute::CreateNew:
      if (setback == Setback::LinkRefused) return Fallback::RenameInstead;
      [[fallthrough]];
    case OutputRoute::RenameNew:
      // As if it had stood there from the start.
      return setback == Setback::NameTaken ? Fallback::ChooseAgain : Fallback::GiveUp;
    case OutputRoute::ReplaceWhole:
      switch (setback) {
        case Setback::NoTemporary:
        case Setback::NoRoomForCopy:
        case Setback::RenameRefused:
          return Fallback::RewriteInPlace;
        default:
          return Fallback::GiveUp;
      }
    case OutputRoute::RewriteInPlace:
      // The input's bytes are read until the whole stream is converted.
      return setback == Setback::OutputIsInput ? Fallback::StageApart : Fallback::GiveUp;
    case OutputRoute::RewriteFromStaging:
      return setback == Setback::NoRoomToStage ? Fallback::StageInMemory : Fallback::GiveUp;
    case OutputRoute::RewriteFromMemory:
      return Fallback::GiveUp;
  }
  return Fallback::GiveUp;
}

}  // namespace dravel
