#pragma once
// Small helpers that many engine tests use: complex comparisons, reading and
// writing an element's ports, port pairings, three-phase phasors, dense
// complex matrices and the texts of exceptions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "common/types.hpp"
#include "elements/element.hpp"

// ---- Complex comparisons ----------------------------------------------------

// Checks the real and the imaginary part of a complex value, within a
// tolerance that grows with |expected| once that exceeds 1. Each test file
// states the tolerance of the checks that give none:
//   ComplexNear const expect_near(1e-9);
//   expect_near(actual, expected);        // within 1e-9
//   expect_near(actual, expected, 1e-8);  // within 1e-8
class ComplexNear {
 public:
  explicit constexpr ComplexNear(double tolerance) : tolerance_(tolerance) {}

  void operator()(Complex const& actual, Complex const& expected) const { (*this)(actual, expected, tolerance_); }
  void operator()(Complex const& actual, Complex const& expected, double tol) const {
    double const scale = std::max(1.0, std::abs(expected));
    EXPECT_NEAR(actual.real(), expected.real(), tol * scale) << "actual " << actual << " expected " << expected;
    EXPECT_NEAR(actual.imag(), expected.imag(), tol * scale) << "actual " << actual << " expected " << expected;
  }

 private:
  double tolerance_;
};

// The value a taped complex number holds.
inline Complex value_of(ADComplex const& z) { return {CppAD::Value(z.real()), CppAD::Value(z.imag())}; }

// ---- Ports --------------------------------------------------------------------

// Writes the stored potentials of an element's nodes, port by port.
inline void set_potentials(Element& element, std::vector<Complex> const& potentials) {
  for (std::size_t k = 0; k < potentials.size(); ++k) element.ports[k].connection->write_potential(potentials[k]);
}

inline std::vector<Complex> potentials_of(Element const& element) {
  std::vector<Complex> out(element.ports.size());
  element.get_potentials(static_cast<int>(out.size()), out.data());
  return out;
}

// The plain (not taped) port currents.
inline std::vector<Complex> currents_of(Element const& element) {
  std::vector<Complex> out(element.ports.size());
  element.get_currents(static_cast<int>(out.size()), out.data());
  return out;
}

// Port k of one element on port k of the other, for k < n.
inline std::vector<std::pair<int, int>> same_ports(int n) {
  std::vector<std::pair<int, int>> pairs;
  for (int k = 0; k < n; ++k) pairs.emplace_back(k, k);
  return pairs;
}

// ---- Three-phase phasors ------------------------------------------------------

// Positive sequence: phase b lags phase a by 120 degrees, phase c by 240.
inline Complex const kA = std::polar(1.0, -2.0 * M_PI / 3.0);

// Balanced three-phase values, phase a at `a`.
inline std::vector<Complex> positive_sequence(Complex const& a) { return {a, a * kA, a * kA * kA}; }

// ---- Dense complex matrices -----------------------------------------------------

inline Eigen::MatrixXcd matrix_of(int n, std::vector<Complex> const& row_major) {
  Eigen::MatrixXcd m(n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) m(i, j) = row_major[static_cast<std::size_t>(i * n + j)];
  }
  return m;
}

inline std::vector<Complex> row_major(Eigen::MatrixXcd const& m) {
  std::vector<Complex> out;
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    for (Eigen::Index j = 0; j < m.cols(); ++j) out.push_back(m(i, j));
  }
  return out;
}

// Row by row, the real part then the imaginary part of each entry.
inline std::vector<double> flatten_rows(Eigen::MatrixXcd const& m) {
  std::vector<double> out;
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    for (Eigen::Index j = 0; j < m.cols(); ++j) {
      out.push_back(m(i, j).real());
      out.push_back(m(i, j).imag());
    }
  }
  return out;
}

inline Eigen::VectorXcd vector_of(std::vector<Complex> const& values) {
  Eigen::VectorXcd v(static_cast<Eigen::Index>(values.size()));
  for (std::size_t k = 0; k < values.size(); ++k) v[static_cast<Eigen::Index>(k)] = values[k];
  return v;
}

// ---- Exceptions -------------------------------------------------------------------

// The text of the exception that `action` throws.
inline std::string message_of(std::function<void()> const& action) {
  try {
    action();
  } catch (std::exception const& e) {
    return e.what();
  }
  return "<no exception>";
}

// Expects `f` to throw a std::runtime_error with exactly this text.
template <class F>
void expect_runtime_error(F const& f, std::string const& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected \"" << message << "\"";
  } catch (std::runtime_error const& error) {
    EXPECT_EQ(std::string(error.what()), message);
  }
}
