#pragma once

// The driver's final table: one row per target, with the figure, its baseline from the same run, the ratio
// and the verdict.
#include <string>
#include <vector>

namespace bench {

struct Row {
  std::string target;    // what is measured, e.g. "ping p50, unix, 1 conn"
  std::string figure;    // the median figure, with its unit
  std::string baseline;  // the baseline's median figure and what it is
  double ratio = 0;      // figure against baseline (the median of the per-run ratios); NaN when there is none
  std::string limit;     // the target, e.g. "<= 1.15x"
  bool pass = false;
  std::string spread = {};  // the lowest and highest per-run ratio, e.g. "1.03-1.27"; empty when not shown
};

class Report {
 public:
  void add(Row row) { rows.push_back(std::move(row)); }
  // Prints the table, aligned for a terminal, or as Markdown for the README.
  void print(bool markdown) const;
  bool allPass() const;

 private:
  std::vector<Row> rows;
};

// Number formatting for figures: "%.1f" plus a unit, and ratios as "1.072x" ("-" when NaN).
std::string fmt(double value, const char* unit, int decimals = 1);
std::string fmtRatio(double ratio);

}  // namespace bench
