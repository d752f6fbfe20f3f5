// The figures of a benchmark against their bounds: each printed with its
// bound and "MISSED" when it misses, and the worst of them named last.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace vexa::bench {

// The middle of `v` (the upper one of an even count); -1 when empty.
inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1.0 : v[v.size() / 2];
}

class Verdicts {
 public:
  // `higher_is_better`: the value must reach the bound; else stay under
  // it. A negative value was not measured.
  void check(const std::string& what, double value, double bound, bool higher_is_better) {
    if (value < 0) {
      std::printf("  %-52s not measured\n", what.c_str());
      unmeasured_.push_back(what);
      return;
    }
    const bool missed = higher_is_better ? value < bound : value > bound;
    (missed ? missed_ : met_).push_back(what);
    std::printf("  %-52s %8.3f (%s %.3f)%s\n", what.c_str(), value, higher_is_better ? ">=" : "<=", bound,
                missed ? "  MISSED" : "");
    const double badness = higher_is_better ? bound / std::max(value, 1e-9) : value / bound;
    if (badness > worst_) {
      worst_ = badness;
      worst_name_ = what;
    }
  }
  void print_worst() const { std::printf("worst ratio: %s\n", worst_name_.c_str()); }
  // One line per outcome: how many rows were met, then every row missed
  // and every row not measured by name, so that a run reads at a glance.
  void print_summary(const char* bench) const {
    const std::size_t rows = met_.size() + missed_.size() + unmeasured_.size();
    std::printf("%s: %zu of %zu rows met\n", bench, met_.size(), rows);
    for (const auto& what : missed_) std::printf("%s: MISSED %s\n", bench, what.c_str());
    for (const auto& what : unmeasured_) std::printf("%s: not measured %s\n", bench, what.c_str());
  }

 private:
  double worst_ = 0;
  std::string worst_name_;
  std::vector<std::string> met_, missed_, unmeasured_;
};

}  // namespace vexa::bench
