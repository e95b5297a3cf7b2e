#pragma once

namespace dravel {

// From now on, a page of the mapped input that can no longer be read (cut short by another
// system sharing the disk, a drive gone) makes the run go on with a copy of what the file
// still delivers, the rest read as zeros. Until this is called, inputs are read rather than
// mapped.
void read_unreadable_input_pages_as_zeros();

}  // namespace dravel
