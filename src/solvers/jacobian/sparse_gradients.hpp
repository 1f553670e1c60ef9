#pragma once
// Sparse gradients while the plan is compiled or its constant part written:
// kept per node, and summed.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "solvers/jacobian/program.hpp"

namespace jacobian {

// The sparse gradients of the live nodes: blocks of (variable index, value)
// pairs, recycled by length as nodes die. A node holds a handle to its block.
class BlockPool {
 public:
  explicit BlockPool(std::size_t n_nodes) : handle_(n_nodes, -1) {}

  void store(std::int32_t node, std::vector<std::int32_t> const& indices, std::vector<double> const& values) {
    auto const size = static_cast<std::int32_t>(indices.size());
    std::int32_t const offset = allocate(size);
    std::copy(indices.begin(), indices.end(), index.begin() + offset);
    std::copy(values.begin(), values.end(), value.begin() + offset);
    std::int32_t id;
    if (free_handles_.empty()) {
      id = static_cast<std::int32_t>(spans_.size());
      spans_.emplace_back(offset, size);
    } else {
      id = free_handles_.back();
      free_handles_.pop_back();
      spans_[static_cast<std::size_t>(id)] = {offset, size};
    }
    handle_[static_cast<std::size_t>(node)] = id;
  }
  // The block of a node, empty when it has none (or no longer).
  Span span(std::int32_t node) const {
    std::int32_t const id = handle_[static_cast<std::size_t>(node)];
    return id < 0 ? Span{0, 0} : spans_[static_cast<std::size_t>(id)];
  }
  void release(std::int32_t node) {
    std::int32_t& id = handle_[static_cast<std::size_t>(node)];
    if (id < 0) return;
    auto const [offset, size] = spans_[static_cast<std::size_t>(id)];
    if (size > 0) {
      if (static_cast<std::size_t>(size) >= free_.size()) free_.resize(static_cast<std::size_t>(size) + 1);
      free_[static_cast<std::size_t>(size)].push_back(offset);
    }
    free_handles_.push_back(id);
    id = -1;
  }

  std::vector<std::int32_t> index;
  std::vector<double> value;

 private:
  std::int32_t allocate(std::int32_t length) {
    if (length == 0) return 0;
    auto const size = static_cast<std::size_t>(length);
    if (size < free_.size() && !free_[size].empty()) {
      std::int32_t const offset = free_[size].back();
      free_[size].pop_back();
      return offset;
    }
    auto const offset = static_cast<std::int32_t>(index.size());
    index.resize(index.size() + size);
    value.resize(value.size() + size);
    return offset;
  }

  std::vector<std::int32_t> handle_;
  std::vector<Span> spans_;
  std::vector<std::int32_t> free_handles_;
  std::vector<std::vector<std::int32_t>> free_;
};

// A running union of sparse vectors: entries keyed by variable index, in the
// order of their first appearance, each sum taken in the order of its terms.
class Accumulator {
 public:
  explicit Accumulator(std::size_t n) : where_(n, -1) {}

  void add(std::int32_t index, double value) {
    std::int32_t& slot = where_[static_cast<std::size_t>(index)];
    if (slot < 0) {
      slot = static_cast<std::int32_t>(indices.size());
      indices.push_back(index);
      values.push_back(value);
    } else {
      values[static_cast<std::size_t>(slot)] += value;
    }
  }
  // The entry of an index, creating it; for building term lists.
  std::int32_t entry(std::int32_t index) {
    std::int32_t& slot = where_[static_cast<std::size_t>(index)];
    if (slot < 0) {
      slot = static_cast<std::int32_t>(indices.size());
      indices.push_back(index);
    }
    return slot;
  }
  void clear() {
    for (std::int32_t const index : indices) where_[static_cast<std::size_t>(index)] = -1;
    indices.clear();
    values.clear();
  }

  std::vector<std::int32_t> indices;
  std::vector<double> values;

 private:
  std::vector<std::int32_t> where_;
};

}  // namespace jacobian
