#include "stats/CountChanges.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

namespace stats {

void Changes::reset(const Period& period, std::size_t intervals) {
    period_ = &period;
    const auto seconds = static_cast<std::size_t>(period.end - period.begin) + 1;
    dense_ = seconds <= 4 * intervals;
    wide_ = false;
    sorted_ = false;
    // Memory holds the counts of one form only: what the other form held is given back. This form's room
    // is kept from module to module (the largest come first), and not faulted in afresh for each.
    if (dense_) {
        std::vector<Event>().swap(events_);
        std::vector<Event>().swap(scratch_);
        std::vector<std::int32_t>().swap(net_);
        narrow_.assign(seconds, 0);
    } else {
        std::vector<std::int16_t>().swap(narrow_);
        std::vector<std::int32_t>().swap(net_);
        events_.clear();
        events_.reserve(2 * intervals);
    }
}

void Changes::release() {
    std::vector<std::int16_t>().swap(narrow_);
    std::vector<std::int32_t>().swap(net_);
    std::vector<Event>().swap(events_);
    std::vector<Event>().swap(scratch_);
}

void Changes::widen() {
    net_.assign(narrow_.begin(), narrow_.end());
    std::vector<std::int16_t>().swap(narrow_);
    wide_ = true;
}

// Sorts events of instants in [period.begin, period.end]: a radix sort of their offset from the period's
// start, in as few passes of at most 16 bits as the period's length needs (two up to three years), the bits
// shared out evenly between them (12 and 12 for a month), so that each pass scatters into few buckets.
void Changes::sortEvents() {
    if (events_.size() < 4096) {
        std::sort(events_.begin(), events_.end());
        return;
    }
    const Event base = ends(period_->begin);
    const auto range = static_cast<std::uint64_t>(begins(period_->end) - base);
    const int bits = std::max(1, static_cast<int>(std::bit_width(range)));
    const int passes = (bits + 15) / 16, digit = (bits + passes - 1) / passes;
    const std::size_t buckets = std::size_t{1} << digit;
    scratch_.resize(events_.size());
    std::vector<std::size_t> counts(buckets);
    Event* from = events_.data();
    Event* to = scratch_.data();
    const std::size_t size = events_.size();
    for (int pass = 0, shift = 0; pass < passes; ++pass, shift += digit) {
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < size; ++i)
            ++counts[(static_cast<std::uint64_t>(from[i] - base) >> shift) & (buckets - 1)];
        std::size_t sum = 0;
        for (auto& count : counts) sum += std::exchange(count, sum);
        for (std::size_t i = 0; i < size; ++i)
            to[counts[(static_cast<std::uint64_t>(from[i] - base) >> shift) & (buckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (passes % 2 == 1)
        std::copy(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(size), events_.begin());
}

namespace {

// Sorts spans by start: a radix sort of the starts' offsets from the smallest, 11 bits a pass (two passes for
// a month), for all but a few spans. `scratch` is reused from call to call.
void sortByStart(std::vector<Span>& spans, std::vector<Span>& scratch) {
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    if (spans.size() < 128) {
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
        return;
    }
    Seconds low = spans.front().start, high = low;
    for (const Span& span : spans) {
        low = std::min(low, span.start);
        high = std::max(high, span.start);
    }
    const auto range = static_cast<std::uint64_t>(high - low);
    scratch.resize(spans.size());
    std::array<std::uint32_t, kBuckets> counts;
    Span* from = spans.data();
    Span* to = scratch.data();
    int passes = 0;
    for (int shift = 0; shift == 0 || (range >> shift) != 0; shift += kBits, ++passes) {
        counts.fill(0);
        for (std::size_t i = 0; i < spans.size(); ++i)
            ++counts[(static_cast<std::uint64_t>(from[i].start - low) >> shift) & (kBuckets - 1)];
        std::uint32_t sum = 0;
        for (auto& count : counts) sum += std::exchange(count, sum);
        for (std::size_t i = 0; i < spans.size(); ++i)
            to[counts[(static_cast<std::uint64_t>(from[i].start - low) >> shift) & (kBuckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (passes % 2 == 1) spans.swap(scratch);
}

}  // namespace

void addUnion(std::vector<Span>& spans, std::vector<Span>& scratch, Changes& changes) {
    sortByStart(spans, scratch);
    bool any = false;
    Seconds start = 0, end = 0;
    for (const Span& span : spans) {
        if (span.end <= span.start) continue;
        if (any && span.start <= end) {
            end = std::max(end, span.end);
            continue;
        }
        if (any) changes.add(start, end);
        any = true;
        start = span.start;
        end = span.end;
    }
    if (any) changes.add(start, end);
}

}  // namespace stats
