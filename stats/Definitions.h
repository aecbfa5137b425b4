#pragma once

namespace stats {

// The definitions the figures follow, as shown by --help and at the end of the HTML report.
extern const char* const kDefinitions;

}  // namespace stats
