#pragma once

#include <string>

namespace platform {

// The installation folder named by MORLUN_TALLYKEEP, with one trailing '/' removed.
// Unset, or 260 characters and more (the Windows buffer it was sized for), gives "".
std::string installationFolder();

// The installation folder followed by "/" and relative, e.g. "License/license.db".
// With an empty folder the result starts at "/", as the Windows version started at the drive root.
std::string installationPath(const std::string& relative);

}  // namespace platform
