// Two sides of a comparison run in turn, pair after pair, the side that
// goes first swapping from one pair to the next: a swing of the machine's
// load or of the kernel's socket state lands on both runs of a pair, and
// the median of the per-pair ratios leaves a spoiled pair or two out.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "io/conn.hpp"
#include "verdicts.hpp"

namespace vexa::bench {

struct PairedFigures {
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ratios;  // ours / theirs, pair by pair

  double ours_median() const { return median_of(ours); }
  double theirs_median() const { return median_of(theirs); }
  double ratio() const { return median_of(ratios); }
  double low() const { return ratios.empty() ? -1 : *std::min_element(ratios.begin(), ratios.end()); }
  double high() const { return ratios.empty() ? -1 : *std::max_element(ratios.begin(), ratios.end()); }
  void add(double o, double t) {
    ours.push_back(o);
    theirs.push_back(t);
    ratios.push_back(t > 0 ? o / t : 0.0);
  }
};

// One pair of runs of `ours` and `theirs`, callables each giving a
// Task<double> figure of one run, into `f`: `ours` first when `ours_first`.
template <typename Ours, typename Theirs>
io::Task<void> run_pair(PairedFigures& f, bool ours_first, Ours& ours, Theirs& theirs) {
  double o = 0, t = 0;
  if (ours_first) {
    o = co_await ours();
    t = co_await theirs();
  } else {
    t = co_await theirs();
    o = co_await ours();
  }
  f.add(o, t);
}

// `pairs` pairs of runs, the first run swapping from one pair to the next.
template <typename Ours, typename Theirs>
io::Task<PairedFigures> paired(int pairs, Ours ours, Theirs theirs) {
  PairedFigures f;
  for (int i = 0; i < pairs; ++i) co_await run_pair(f, i % 2 == 0, ours, theirs);
  co_return f;
}

// `<what> <ours> <unit>   <name> <theirs> <unit>   ratio <median> [<low>..<high>] of <pairs>`,
// each side's figure the median of its runs.
inline void print_paired(const std::string& what, const PairedFigures& f, const char* other_name, const char* unit) {
  std::printf("%-34s %10.1f %s   %s %10.1f %s   ratio %.2f [%.2f..%.2f] of %zu\n", what.c_str(), f.ours_median(), unit,
              other_name, f.theirs_median(), unit, f.ratio(), f.low(), f.high(), f.ratios.size());
}

}  // namespace vexa::bench
