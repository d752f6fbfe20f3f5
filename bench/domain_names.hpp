// Seeded registrable names for the domain benchmarks: labels of 4-12
// letters, 30% with a sub-label, 20 weighted top-level labels; half written
// "+.", 1% with a "*" label. Each pattern comes with a query that hits it
// half of the time.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vexa::bench {

struct Names {
  std::vector<std::string> patterns;
  std::vector<std::string> queries;
};

inline Names generate(std::size_t n, std::uint32_t seed) {
  static const char* kTlds[] = {"com", "net", "org", "cn", "de", "uk", "ru", "jp", "io",   "fr",
                                "br",  "in",  "it",  "nl", "au", "es", "pl", "ca", "info", "xyz"};
  static const double kWeights[] = {40, 10, 8, 6, 4, 4, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1};
  std::mt19937 rng(seed);
  std::discrete_distribution<int> tld(std::begin(kWeights), std::end(kWeights));
  std::uniform_int_distribution<int> len(4, 12);
  std::uniform_int_distribution<int> letter(0, 25);
  std::uniform_real_distribution<double> p(0, 1);
  const auto label = [&] {
    std::string s(static_cast<std::size_t>(len(rng)), 'a');
    for (auto& c : s) c = static_cast<char>('a' + letter(rng));
    return s;
  };
  Names out;
  out.patterns.reserve(n);
  out.queries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = label() + "." + kTlds[tld(rng)];
    if (p(rng) < 0.3) name = label() + "." + name;
    const double form = p(rng);
    std::string pattern = form < 0.5 ? "+." + name : form < 0.51 ? "*." + name : name;
    // Half hits (the name itself, or a name below a "+." or "*." pattern),
    // half misses (a fresh name).
    std::string query = p(rng) < 0.5 ? (form < 0.51 ? "www." + name : name) : label() + "." + label() + ".com";
    out.patterns.push_back(std::move(pattern));
    out.queries.push_back(std::move(query));
  }
  return out;
}

}  // namespace vexa::bench
