#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace status {

// Writes metrics in the Prometheus text exposition format, version 0.0.4. Written here because Debian 12
// packages no Prometheus client library for C++; this is the whole of the format the listener needs.
//
// Names and help texts are the program's own; label values may come from the network and are escaped
// (backslash, double quote, line feed) after bytes that are not UTF-8 were replaced. One writer per
// scrape, on one thread.
class Exposition {
public:
    using Label = std::pair<std::string_view, std::string_view>;

    static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

    // Starts a metric family: its HELP and TYPE lines. type is counter, gauge or histogram.
    void family(std::string_view name, std::string_view type, std::string_view help);
    // One sample line of the current family.
    void sample(std::string_view name, std::initializer_list<Label> labels, double value);
    void sample(std::string_view name, const std::vector<Label>& labels, double value);
    // The _bucket, _sum and _count lines of one histogram: counts[i] observations at or below bounds[i]
    // (not cumulated), counts.back() those above the last bound.
    void histogram(std::string_view name, const std::vector<Label>& labels, const std::vector<double>& bounds,
                   const std::vector<std::uint64_t>& counts, double sum);

    // Appends whole families written by another writer of the same scrape.
    void append(std::string_view families) { text_ += families; }

    const std::string& text() const { return text_; }

    // A label value as it stands between the double quotes.
    static std::string escapeLabelValue(std::string_view value);
    // A sample value: integers without a fraction, +Inf, -Inf and NaN as the format spells them.
    static std::string formatValue(double value);

private:
    std::string text_;
};

}  // namespace status
