#pragma once

#include <string>

#include "stats/Report.h"

// The self-contained HTML report: period, totals, the charts as inline SVG drawn with Qt Charts on the
// offscreen platform, then the modules and clients tables. Needs a QApplication to exist.
// False with `error` set when the file cannot be written.
bool writeHtmlReport(const stats::Report& report, stats::LocalClock& clock, const std::string& file,
                     std::string& error);
