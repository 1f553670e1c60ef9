// Parameters for automatic differentiation: flattening of complex values,
// linking into solver vectors, reads and updates, and the taped products.

#include <gtest/gtest.h>

#include <vector>

#include "common/types.hpp"
#include "elements/advariable.hpp"
#include "test_support.hpp"

namespace {

// Row-major fill: entry (r, c) holds the numbers 6r + 2c + 1 and 6r + 2c + 2.
Eigen::MatrixXcd two_by_three() {
  Eigen::MatrixXcd m(2, 3);
  // Eigen's comma initialiser fills row by row, so (0, 2) is 5 + 6i and (1, 0) is 7 + 8i.
  m << Complex(1, 2), Complex(3, 4), Complex(5, 6), Complex(7, 8), Complex(9, 10), Complex(11, 12);
  return m;
}

}  // namespace

TEST(Flattening, MatrixGoesRowByRowRealBeforeImaginary) {
  Eigen::MatrixXcd const m = two_by_three();
  std::vector<double> const expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(to_vector(m), expected);

  // Starting from -1 shows that declare appends after what the vector holds instead of replacing
  // it.
  std::vector<double> declared{-1};
  ADVariable<Eigen::MatrixXcd>(m).declare(declared);
  EXPECT_EQ(declared, (std::vector<double>{-1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  // The shape's values are not read.
  Eigen::MatrixXcd const shape = Eigen::MatrixXcd::Zero(2, 3);
  // Only the shape's size guides the reading: the twelve numbers rebuild the 2 x 3 matrix of
  // two_by_three.
  EXPECT_EQ(from_vector<double>(expected.data(), shape), m);
}

TEST(Flattening, VectorGoesEntryByEntry) {
  Eigen::VectorXcd v(3);
  v << Complex(1, -1), Complex(2, -2), Complex(3, -3);
  std::vector<double> const expected{1, -1, 2, -2, 3, -3};
  EXPECT_EQ(to_vector(v), expected);
  // eval() turns Eigen's zero expression into a plain vector to serve as the shape.
  EXPECT_EQ(from_vector<double>(expected.data(), Eigen::VectorXcd::Zero(3).eval()), v);
}

TEST(Flattening, TapedFromVectorCopiesTheTapedEntries) {
  std::vector<ADouble> const data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto const m = from_vector<ADouble>(data.data(), Eigen::MatrixXcd::Zero(2, 3).eval());
  ASSERT_EQ(m.rows(), 2);
  ASSERT_EQ(m.cols(), 3);
  Eigen::MatrixXcd const expected = two_by_three();
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(value_of(m(r, c)), expected(r, c)) << r << "," << c;
  }
  // Starting two numbers in skips 1 + 2i, so the two entries are read from numbers 3 to 6.
  auto const v = from_vector<ADouble>(data.data() + 2, Eigen::VectorXcd::Zero(2).eval());
  ASSERT_EQ(v.size(), 2);
  EXPECT_EQ(value_of(v[0]), Complex(3, 4));
  EXPECT_EQ(value_of(v[1]), Complex(5, 6));
}

TEST(ADVariableLink, ComplexAtIndexFourTakesEntriesFourAndFive) {
  ADVariable<Complex> variable(Complex(1, 2));
  EXPECT_FALSE(variable.linked());
  EXPECT_EQ(variable.width(), 2);

  Eigen::VectorXd values(8);
  values << 0, 10, 20, 30, 40, 50, 60, 70;
  ADVector const taped = values.cast<ADouble>();
  int index = 4;
  // Linking takes width() entries starting at index and advances index past them: 4 + 2 = 6.
  variable.link(taped, values, index);
  EXPECT_EQ(index, 6);
  EXPECT_TRUE(variable.linked());
  // The variable now reads the solver's vector in place, so later writes to values show through
  // value().
  EXPECT_EQ(variable.pointer(), values.data() + 4);
  EXPECT_EQ(variable.value(), Complex(40, 50));
  EXPECT_EQ(value_of(variable.taped()), Complex(40, 50));

  values[5] = -3;
  EXPECT_EQ(variable.value(), Complex(40, -3));
  values[6] = 99;  // the neighbour is not part of the variable
  EXPECT_EQ(variable.value(), Complex(40, -3));

  // Declaring gives the stored value, not the solver's numbers.
  std::vector<double> declared;
  // The stored value 1 + 2i comes from the constructor; linking did not overwrite it.
  variable.declare(declared);
  EXPECT_EQ(declared, (std::vector<double>{1, 2}));
}

TEST(ADVariableLink, TapedCopyIsTheIndependentVariableAtTheIndex) {
  ADVariable<Complex> variable(Complex(0, 0));
  Eigen::VectorXd values = Eigen::VectorXd::Zero(6);
  ADVector x = values.cast<ADouble>();
  // Recording starts before the link, so taped() refers to the recorded entries x[4] and x[5].
  CppAD::Independent(x);
  int index = 4;
  variable.link(x, values, index);
  ADVector y(2);
  y << variable.taped().real(), variable.taped().imag();
  CppAD::ADFun<double> f;
  f.Dependent(x, y);
  // At x = 1..6 the outputs are the fifth and sixth inputs, 5 and 6.
  EXPECT_EQ(f.Forward(0, std::vector<double>{1, 2, 3, 4, 5, 6}), (std::vector<double>{5, 6}));
}

TEST(ADVariableLink, WidthsOfTheOtherInstances) {
  Eigen::VectorXd values = Eigen::VectorXd::Zero(20);
  ADVector const taped = values.cast<ADouble>();

  ADVariable<double> real(2.5);
  int index = 3;
  // A real takes one entry, so index moves from 3 to 4.
  real.link(taped, values, index);
  EXPECT_EQ(index, 4);
  values[3] = 7.5;
  EXPECT_EQ(real.value(), 7.5);

  Eigen::MatrixXcd m(2, 2);
  m << Complex(1, 0), Complex(2, 0), Complex(3, 0), Complex(4, 0);
  ADVariable<Eigen::MatrixXcd> matrix(m);
  // Four complex entries of two numbers each give a width of 8; linked at 4, the matrix spans
  // entries 4 to 11.
  EXPECT_EQ(matrix.width(), 8);
  index = 4;
  matrix.link(taped, values, index);
  EXPECT_EQ(index, 12);
  EXPECT_EQ(matrix.taped().rows(), 2);
  EXPECT_EQ(matrix.taped().cols(), 2);
  // Entries 6 and 7 are the real and imaginary part of row 0, column 1.
  values[6] = 5;
  values[7] = -5;
  EXPECT_EQ(matrix.value()(0, 1), Complex(5, -5));
  EXPECT_EQ(matrix.value()(1, 0), Complex(0, 0));

  Eigen::MatrixXcd n(2, 2);
  n << Complex(1, 2), Complex(3, 4), Complex(5, 6), Complex(7, 8);
  // update writes n's row-major flattening, 1 to 8, into entries 4 to 11 and leaves the neighbours
  // at 3 and 12 as they were.
  matrix.update(n);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(values[4 + k], k + 1) << k;
  EXPECT_EQ(values[3], 7.5);
  EXPECT_EQ(values[12], 0);

  Eigen::VectorXcd v(2);
  v << Complex(1, 1), Complex(2, 2);
  ADVariable<Eigen::VectorXcd> vector(v);
  EXPECT_EQ(vector.width(), 4);
  index = 12;
  vector.link(taped, values, index);
  EXPECT_EQ(index, 16);
  values[14] = 9;
  // Entry 1 begins at 12 + 2 = 14, so 9 is its real part while its imaginary part stays 0.
  EXPECT_EQ(vector.value()[1], Complex(9, 0));
}

TEST(ADVariableUpdate, WritesTheSolverVectorOnlyWhenLinked) {
  // Both cases run the same steps; only a linked variable may change values.
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "unlinked");
    ADVariable<Complex> variable(Complex(1, 2));
    Eigen::VectorXd values = Eigen::VectorXd::Constant(4, -1.0);
    if (linked) {
      ADVector const taped = values.cast<ADouble>();
      int index = 1;
      variable.link(taped, values, index);
    }
    variable.update({3, 4});
    EXPECT_EQ(variable.stored(), Complex(3, 4));
    EXPECT_EQ(variable.value(), Complex(3, 4));
    Eigen::VectorXd expected = Eigen::VectorXd::Constant(4, -1.0);
    // Linked at index 1, the variable owns entries 1 and 2, which take 3 and 4.
    if (linked) expected.segment(1, 2) << 3, 4;
    EXPECT_EQ(values, expected);
  }
}

TEST(ADVariableUnlink, OnlyALinkInsideTheRangeIsDroppedAndKeepsTheValue) {
  ADVariable<Complex> variable(Complex(1, 2));
  Eigen::VectorXd values(8);
  values << 0, 1, 2, 3, 40, 50, 6, 7;
  ADVector const taped = values.cast<ADouble>();
  int index = 4;
  variable.link(taped, values, index);

  // Whether the link is dropped here depends on the variable's first entry, values[4]: a range
  // ending before it or starting after it keeps the link.
  variable.unlink_from(values.data(), values.data() + 4);  // ends just before the variable
  EXPECT_TRUE(variable.linked());
  variable.unlink_from(values.data() + 5, values.data() + 8);  // starts after its first entry
  EXPECT_TRUE(variable.linked());

  variable.unlink_from(values.data() + 4, values.data() + 5);
  EXPECT_FALSE(variable.linked());
  // Unlinking copies the solver's numbers 40 + 50i into the stored value.
  EXPECT_EQ(variable.stored(), Complex(40, 50));
  values[4] = -1;
  EXPECT_EQ(variable.value(), Complex(40, 50));
  // Once unlinked, update changes only the stored value; entries 4 and 5 keep -1 and 50.
  variable.update({8, 9});
  EXPECT_EQ(values[4], -1);
  EXPECT_EQ(values[5], 50);
  EXPECT_EQ(variable.value(), Complex(8, 9));
}

TEST(TapedProduct, ComplexTimesComplex) {
  ADComplex const a(1, 2);
  ADComplex const b(3, 4);
  // (1 + 2i)(3 + 4i) = 3 - 8 + (4 + 6)i = -5 + 10i, whether the operator is named explicitly or
  // found by overload.
  EXPECT_EQ(value_of(CppAD::operator*(a, b)), Complex(-5, 10));
  EXPECT_EQ(value_of(a * b), Complex(-5, 10));

  // On a tape the product is a function of all four parts.
  ADVector x(4);
  x << 1, 2, 3, 4;
  CppAD::Independent(x);
  ADComplex const p = ADComplex(x[0], x[1]) * ADComplex(x[2], x[3]);
  ADVector y(2);
  y << p.real(), p.imag();
  CppAD::ADFun<double> f;
  // Dependent ends the recording started by Independent and turns it into f, which can then be
  // evaluated at new inputs.
  f.Dependent(x, y);
  EXPECT_EQ(f.Forward(0, std::vector<double>{1, 2, 3, 4}), (std::vector<double>{-5, 10}));
  // (2 - i)(0.5 + 3i) = 1 + 3 + (6 - 0.5)i
  EXPECT_EQ(f.Forward(0, std::vector<double>{2, -1, 0.5, 3}), (std::vector<double>{4, 5.5}));
}

TEST(TapedProduct, RealTimesComplex) {
  ADComplex const z(1, -3);
  // A real factor scales both parts: 2(1 - 3i) = 2 - 6i.
  EXPECT_EQ(value_of(CppAD::operator*(2.0, z)), Complex(2, -6));
  EXPECT_EQ(value_of(2.0 * z), Complex(2, -6));

  ADVector x(2);
  x << 1, -3;
  CppAD::Independent(x);
  ADComplex const p = 2.0 * ADComplex(x[0], x[1]);
  ADVector y(2);
  y << p.real(), p.imag();
  CppAD::ADFun<double> f;
  f.Dependent(x, y);
  EXPECT_EQ(f.Forward(0, std::vector<double>{1, -3}), (std::vector<double>{2, -6}));
  // At 0.5 + 4i the tape gives 1 + 8i, so the factor 2 was recorded as applying to both parts.
  EXPECT_EQ(f.Forward(0, std::vector<double>{0.5, 4}), (std::vector<double>{1, 8}));
}
