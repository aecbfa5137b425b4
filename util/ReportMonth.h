#pragma once

#include <string_view>

namespace util {

// A monthly report's folder is named after its month, "2026-11": this name, and no other, is one. The
// statistics tool makes and removes such folders; the status listener serves them.
bool isReportMonthName(std::string_view name);

}  // namespace util
