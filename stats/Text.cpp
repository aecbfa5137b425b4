/*
 * Formats numbers, hours, shares, and seat and group figures as text, and measures names in
 * terminal columns. Shares round half up by integer arithmetic, and hours do the same in
 * hundredths. seatFigures and groupShares fill their strings from these helpers in one ShareForm.
 * displayWidth walks UTF-8 sequences and sums each code point's columns from two range tables.
 */
#include "stats/Text.h"

#include <algorithm>
#include <cstdio>

#include "log/Escape.h"
#include "util/Utf8.h"

namespace stats {

void appendNumber(std::string& out, std::int64_t value) { out += std::to_string(value); }

// A peak of 0 or less gives an empty string; only otherwise is `at` formatted by the clock.
std::string peakAt(LocalClock& clock, std::int64_t peak, Seconds at) { return peak > 0 ? clock.text(at) : ""; }

namespace {

// Columns a terminal gives the code point: 2 for East Asian wide and full-width characters, 0 for combining
// marks and zero-width characters, else 1.
std::size_t columnsOf(std::uint32_t c) {
    struct Range {
        std::uint32_t first, last;
    };
    static constexpr Range kZero[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                      {0x064B, 0x065F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
                                      {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}};
    static constexpr Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},  {0x3400, 0x4DBF},
                                      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},  {0xAC00, 0xD7A3},
                                      {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},  {0xFFE0, 0xFFE6},
                                      {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};
    // Each table is scanned linearly. A code point in neither table, ASCII included, takes 1
    // column.
    for (const Range& r : kZero)
        if (c >= r.first && c <= r.last) return 0;
    for (const Range& r : kWide)
        if (c >= r.first && c <= r.last) return 2;
    return 1;
}

}  // namespace

std::string terminalText(std::string_view name) { return escapeRequestText(validUtf8(name)); }

std::size_t displayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Should the length come back 0, one byte is taken, so the loop always advances. For
        // example, "한a" is 3 + 1 bytes and 2 + 1 = 3 columns.
        const std::size_t length = std::max<std::size_t>(util::utf8SequenceLength(text, i), 1);
        width += columnsOf(util::utf8CodePoint(text, i, length));
        i += length;
    }
    return width;
}

// num / den with four decimals, rounded half up; empty when den is 0.
std::string fractionText(std::int64_t num, std::int64_t den) {
    if (den <= 0) return {};
    // Adding den and halving over 2 * den rounds half up without floating point for non-negative
    // num. For example, 1 / 8 gives (20000 + 8) / 16 = 1250, written "0.1250", and 2 / 3 gives
    // 40003 / 6 = 6667.
    const std::int64_t tenThousandths = (num * 20000 + den) / (2 * den);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld.%04lld", static_cast<long long>(tenThousandths / 10000),
                  static_cast<long long>(tenThousandths % 10000));
    return buffer;
}

// A share as a percentage with one decimal for people: "12.5 %"; empty when den is 0.
std::string percentText(std::int64_t num, std::int64_t den) {
    if (den <= 0) return {};
    // This is the same rounding in tenths of a percent: 1 / 8 gives (2000 + 8) / 16 = 125, which
    // becomes 12 and 5.
    const std::int64_t tenths = (num * 2000 + den) / (2 * den);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " %";
}

std::string shareText(std::int64_t num, std::int64_t den, ShareForm form) {
    return form == ShareForm::Percent ? percentText(num, den) : fractionText(num, den);
}

SeatFigures seatFigures(const UseFigures& f, const Report& report, ShareForm form) {
    SeatFigures out;
    if (!f.seats) return out;
    out.seats = std::to_string(*f.seats);
    // Utilisation is the module's seconds over the seat-seconds the period offers, that is, seats
    // times the period's length in seconds.
    out.utilisation = shareText(f.seconds, *f.seats * report.period.seconds(), form);
    out.hoursAtSeats = hoursText(f.atSeatsSeconds);
    // The share at seats is taken over in-use time, so it stays empty when that is 0, as shareText
    // gives for a denominator of 0 or less.
    out.shareAtSeats = shareText(f.atSeatsSeconds, f.inUseSeconds, form);
    out.hoursOverSeats = hoursText(f.overSeatsSeconds);
    out.seatsToSpare = std::to_string(*f.seats - f.suggestedSeats);
    return out;
}

std::string percentNumberText(std::int64_t hundredths) {
    std::string text = std::to_string(hundredths / 100);
    // Trailing zeros are dropped: 1250 gives "12.5", 205 gives "2.05" and 500 gives "5".
    if (hundredths % 100 != 0) {
        text += '.' + std::to_string(hundredths % 100 / 10);
        if (hundredths % 10 != 0) text += std::to_string(hundredths % 10);
    }
    return text;
}

std::string targetText(std::int64_t hundredths) { return percentNumberText(hundredths) + " %"; }

GroupShares groupShares(const GroupFigures& g, ShareForm form) {
    GroupShares out;
    out.hoursShare = shareText(g.seconds, g.moduleSeconds, form);
    out.busyShare = shareText(g.busyUse, g.moduleBusyUse, form);
    // Use-hours and the share at seats are filled only when g.seats is set; otherwise they stay
    // empty.
    if (g.seats) {
        out.useHoursAtSeats = hoursText(g.atSeatsUse);
        out.shareAtSeats = shareText(g.atSeatsUse, g.moduleAtSeatsUse, form);
    }
    return out;
}

std::string hoursText(Seconds seconds) {
    // Rounding is half up at 18 s: 18 gives (1800 + 1800) / 3600 = 1, written "0.01", while 17
    // gives 0, written "0.00".
    const std::int64_t hundredths = (seconds * 100 + 1800) / 3600;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld.%02lld", static_cast<long long>(hundredths / 100),
                  static_cast<long long>(hundredths % 100));
    return buffer;
}

std::string skippedText(const Skipped& skipped) {
    if (skipped.total() == 0) return {};
    // The text says "row" for a total of one and "rows" otherwise.
    return "skipped " + std::to_string(skipped.total()) + (skipped.total() == 1 ? " row: " : " rows: ") +
           std::to_string(skipped.badTime) + " with START or END not a YYYY-MM-DD HH:MM:SS time, " +
           std::to_string(skipped.endBeforeStart) + " with END before START";
}

}  // namespace stats
