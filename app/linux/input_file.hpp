#pragma once

namespace dravel {

// From now on, touching a page of the mapped input that its file no longer holds (the file
// was cut short while mapped) maps a page of zeros there instead of ending the run with
// SIGBUS. Until this is called, inputs are read rather than mapped.
void read_lost_input_pages_as_zeros();

}  // namespace dravel
