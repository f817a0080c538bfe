#pragma once
// Timings of repeated operations and their order statistics.
//
// Shared objects: unsafe; a plain value.
#include <chrono>
#include <cstddef>
#include <vector>

namespace vor::bench {

class Samples {
 public:
  using Duration = std::chrono::nanoseconds;

  void add(Duration d) { v_.push_back(d); }
  void append(const Samples& o) { v_.insert(v_.end(), o.v_.begin(), o.v_.end()); }
  std::size_t size() const { return v_.size(); }
  const std::vector<Duration>& values() const { return v_; }
  // Nearest-rank quantile, q in [0, 1]; zero when empty.
  Duration quantile(double q) const;
  Duration median() const { return quantile(0.5); }

 private:
  std::vector<Duration> v_;
};

}  // namespace vor::bench
