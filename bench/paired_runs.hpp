// A carrier against its baseline as pairs of runs taken in turn: the
// figure is the median of the per-pair ratios, and their spread is shown
// beside it. On a shared machine load comes and goes between one transfer
// and the next; a pair sees nearly the same load on both sides, and the
// median drops the pairs a burst spoiled instead of keeping a lucky best.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vexa::bench {

// Pairs taken for every paired figure.
inline constexpr int kPairedRuns = 5;

// Which side of pair `i` runs first: the order alternates, so a trend in
// the machine's load over a row favours neither side.
inline bool carrier_first(int i) { return i % 2 == 1; }

struct PairedFigures {
  double carrier = 0;  // median rate of the carrier
  double base = 0;     // median rate of the baseline
  double ratio = 0;    // median of carrier / baseline over the pairs
  double low = 0;      // the lowest and highest pair ratio
  double high = 0;
  std::size_t pairs = 0;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// `carrier[i]` and `base[i]` are the rates (larger is better) of pair i.
inline PairedFigures paired_figures(const std::vector<double>& carrier, const std::vector<double>& base) {
  PairedFigures f;
  std::vector<double> ratios;
  for (std::size_t i = 0; i < carrier.size() && i < base.size(); ++i)
    ratios.push_back(base[i] > 0 ? carrier[i] / base[i] : 0.0);
  if (ratios.empty()) return f;
  f.carrier = median(carrier);
  f.base = median(base);
  f.ratio = median(ratios);
  f.low = *std::min_element(ratios.begin(), ratios.end());
  f.high = *std::max_element(ratios.begin(), ratios.end());
  f.pairs = ratios.size();
  return f;
}

}  // namespace vexa::bench
