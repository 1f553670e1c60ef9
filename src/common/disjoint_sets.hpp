#pragma once
// Disjoint sets of the numbers 0 to n - 1, joined by size with paths halved:
// nearly constant time a step, for the checks that split a network's nodes
// into parts.

#include <cstddef>
#include <utility>
#include <vector>

class DisjointSets {
 public:
  explicit DisjointSets(std::size_t n = 0) {
    for (std::size_t k = 0; k < n; ++k) add();
  }

  // Adds the next number, in a set of its own.
  void add() {
    parent_.push_back(static_cast<int>(parent_.size()));
    size_.push_back(1);
  }

  // The number that stands for x's set.
  int find(int x) {
    while (parent_[at(x)] != x) {
      int& up = parent_[at(x)];
      up = parent_[at(up)];
      x = up;
    }
    return x;
  }

  // Joins the sets of a and b: (the root kept, the root absorbed), the same
  // root twice when they were one set already.
  std::pair<int, int> join(int a, int b) {
    a = find(a);
    b = find(b);
    if (a == b) return {a, a};
    if (size_[at(a)] < size_[at(b)]) std::swap(a, b);
    parent_[at(b)] = a;
    size_[at(a)] += size_[at(b)];
    return {a, b};
  }

 private:
  static std::size_t at(int x) { return static_cast<std::size_t>(x); }

  std::vector<int> parent_;
  std::vector<int> size_;
};
