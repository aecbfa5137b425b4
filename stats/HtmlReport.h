#pragma once

#include <string>

#include "base/Status.h"
#include "stats/Report.h"

// The self-contained HTML report: period and totals, the charts as inline SVG painted with Qt on the offscreen
// platform (seats, daily peaks, hours, the groups' busy shares, hour of week, week by week), then the sites, the tables
// and the definitions. Needs a QApplication to exist. The failure, when the file cannot be written, names it and
// carries the system's error.
base::Status writeHtmlReport(const stats::Report& report, stats::LocalClock& clock, const std::string& file);
