#pragma once

#include <cstddef>

namespace platform {

// Raises the soft limit of open descriptors to the hard limit. Returns the soft limit in force afterwards.
std::size_t raiseDescriptorLimit();
// The soft limit of open descriptors now in force.
std::size_t descriptorLimit();
// A file that reaches the file-size limit must fail its write (EFBIG), not end the process.
void ignoreFileSizeSignal();

}  // namespace platform
