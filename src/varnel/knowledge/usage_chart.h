#pragma once

#include <cstddef>
#include <string>

#include "usage.h"

// `varnel usage --chart`: the report's days as bars, laid out for a terminal of a given width.
namespace varnel {

/// What a bar measures.
enum class ChartMeasure {
  Tokens,  ///< input and output tokens
  Cost,    ///< the priced cost
};

/// The terminal the chart is laid out for.
struct ChartLook {
  /// Columns a line may take.
  size_t width = 80;
  /// Whether the bars are coloured with escape codes.
  bool color = false;

  bool operator==(const ChartLook&) const = default;
};

/// A header, one line a day from the report's first day to its last (a day between them without
/// records has a line of its own, with no bar), then the total: the day, a bar scaled to the largest
/// day's value, and the value. A value that is not known (tokens not reported, a cost without a
/// price) reads "—" and has no bar. The lines take `look.width` columns where that leaves room for
/// a bar of ten.
std::string format_usage_chart(const UsageReport& report, ChartMeasure measure, const ChartLook& look);

}  // namespace varnel
