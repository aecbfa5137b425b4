#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/Status.h"
#include "stats/TimeText.h"

namespace stats {

// The folders of monthly reports: DIR/YYYY-MM, each made whole or not at all, the oldest removed.

// "2026-11": the name of the report folder of the month holding the day.
std::string monthFolderName(Day day);

// Makes DIR/name (name a month folder's name) whole: DIR is created when missing, `write` fills a fresh
// temporary folder ".name.partial" beside it, which is then renamed to name, replacing a folder of that
// name. A failure of `write` (returned as it is) or of a step (named by the path, with the system's
// error) removes the temporary folder again and leaves any earlier DIR/name as it was.
base::Status writeMonthFolder(const std::string& dir, const std::string& name,
                              const std::function<base::Status(const std::string& folder)>& write);

// Removes the month folders of DIR but the newest `keep`, with the regular files in them; anything that is
// no month folder (another name, a link) stays. The failure names the first folder that could not be
// removed; the others are still tried.
base::Status keepNewestMonthFolders(const std::string& dir, std::size_t keep);

}  // namespace stats
