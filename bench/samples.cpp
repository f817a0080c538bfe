/*
 * Sorts a copy of the samples and takes the nearest rank: with four samples, q=0.5 gives the
 * second; q=0 clamps to the first.
 */
#include "samples.hpp"

#include <algorithm>
#include <cmath>

namespace vor::bench {

Samples::Duration Samples::quantile(double q) const {
  if (v_.empty()) return Duration::zero();
  std::vector<Duration> sorted = v_;
  std::sort(sorted.begin(), sorted.end());
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace vor::bench
