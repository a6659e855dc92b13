/*
 * Formats benchmark figures and ratios as text and prints the collected rows, either as a Markdown
 * table or as space-padded terminal columns. Each row is first turned into six string cells, so
 * both layouts print the same text. The terminal layout then sizes each column to its widest cell,
 * header included.
 */
#include "bench/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

std::string fmt(double value, const char* unit, int decimals) {
  char buf[64];
  // The unit gets a leading space only when it is not empty, so fmt(2.34, "us", 0) gives "2 us"
  // and an empty unit gives just "2".
  std::snprintf(buf, sizeof buf, "%.*f%s%s", decimals, value, *unit != '\0' ? " " : "", unit);
  return buf;
}

std::string fmtRatio(double ratio) {
  // NaN marks a row with no baseline ratio and prints as "-" instead of a printed NaN.
  if (std::isnan(ratio)) return "-";
  char buf[32];
  // Three decimals near the limits (1.15x must not print for 1.152x), fewer where they say nothing.
  std::snprintf(buf, sizeof buf, ratio < 10 ? "%.3fx" : "%.1fx", ratio);
  return buf;
}

bool Report::allPass() const {
  return std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.pass; });
}

void Report::print(bool markdown) const {
  const char* heads[] = {"target", "figure", "baseline", "ratio", "limit", "result"};
  std::vector<std::vector<std::string>> cells;
  for (const Row& r : rows) {
    std::string ratio = fmtRatio(r.ratio);
    // A shown spread joins the ratio cell, e.g. "1.072x (1.03-1.27)", and counts toward that
    // column's width.
    if (!r.spread.empty()) ratio += " (" + r.spread + ")";
    cells.push_back({r.target, r.figure, r.baseline, ratio, r.limit, r.pass ? "PASS" : "FAIL"});
  }
  if (markdown) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", heads[0], heads[1], heads[2], heads[3], heads[4],
                heads[5]);
    // The colons right-align figure, baseline and ratio in Markdown renderers.
    std::printf("|---|---:|---:|---:|---|---|\n");
    for (const auto& c : cells) {
      std::printf("| %s | %s | %s | %s | %s | %s |\n", c[0].c_str(), c[1].c_str(), c[2].c_str(), c[3].c_str(),
                  c[4].c_str(), c[5].c_str());
    }
    return;
  }
  std::size_t width[6];
  for (int i = 0; i < 6; ++i) width[i] = std::string(heads[i]).size();
  for (const auto& c : cells) {
    for (int i = 0; i < 6; ++i) width[i] = std::max(width[i], c[static_cast<std::size_t>(i)].size());
  }
  auto line = [&](const std::vector<std::string>& c) {
    for (int i = 0; i < 6; ++i) {
      // Each cell is padded on the right to its column's width, the last one too, so terminal
      // lines may end in spaces.
      std::printf(i == 0 ? "%-*s" : "  %-*s", static_cast<int>(width[i]),
                  c[static_cast<std::size_t>(i)].c_str());
    }
    std::printf("\n");
  };
  line({heads[0], heads[1], heads[2], heads[3], heads[4], heads[5]});
  for (const auto& c : cells) line(c);
}

}  // namespace bench
