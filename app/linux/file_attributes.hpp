#pragma once

namespace dravel {

// Gives the file `copy` everything of `original` but its bytes that a reader could tell
// apart: owner, group, mode, every extended attribute (access control lists among them),
// the inode flags a user may set and the project ID, and takes from it any attribute
// `original` lacks. False when any of it cannot be
// given, as when an unprivileged run would have to give the file away.
bool give_attributes_of(int original, int copy);

}  // namespace dravel
