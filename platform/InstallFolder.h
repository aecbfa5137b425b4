#pragma once

#include <string>

#include "base/Status.h"

namespace platform {

// The installation folder named by MORLUN_TALLYKEEP, with one trailing '/' removed, exactly as given.
// Unset, empty, or 260 characters and more (the Windows buffer it was sized for) names no folder; then the
// per-user data folder is used instead (defaultInstallationFolder), created with its License subfolder.
// "" only when no home folder can be found either. Safe to call from any thread.
std::string installationFolder();

// The installation folder followed by "/" and relative, e.g. "License/license.db".
std::string installationPath(const std::string& relative);

// $XDG_DATA_HOME/tallykeep, or ~/.local/share/tallykeep when XDG_DATA_HOME is unset, empty or relative.
// Only computes the name; "" when no home folder is known.
std::string defaultInstallationFolder();

// Makes the License subfolder of the installation folder folder when it is missing, with the folder's own
// access rights. A failure names the License folder and why it is not there (folder itself missing, not
// writable); success when it is a folder now.
base::Status ensureLicenseFolder(const std::string& folder);

// True when MORLUN_TALLYKEEP names no usable folder, so installationFolder() is the default one.
bool usingDefaultInstallationFolder();

}  // namespace platform
