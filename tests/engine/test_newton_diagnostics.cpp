// Sparse Jacobian and the diagnostics of the Newton solvers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>

#include "elements/bus.hpp"
#include "fixtures.hpp"
#include "solvers/newton.hpp"

namespace {

// Expected value for derivatives of sqrt at 0 and for a parameter that must give a -inf residual.
double const infinity = std::numeric_limits<double>::infinity();

// r0 = x0 x1 - p0, r1 = sqrt(x0) + x1^2 - p1 (non-linear in both unknowns).
EquationElement::Equations curved_equations() {
  // At the start point (2, 0.5) with p = (1, 3), r0 = 2 * 0.5 - 1 = 0, so the tests below check
  // derivatives at a point where one residual vanishes.
  return [](auto const& x, auto const& p, auto& r) {
    r[0] = x[0] * x[1] - p[0];
    r[1] = sqrt(x[0]) + x[1] * x[1] - p[1];
  };
}

std::string read_file(std::string const& path) {
  // Opened in binary so the comparison sees the exact bytes written. A file that cannot be opened
  // reads as an empty string, so the comparison fails instead of throwing.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

TEST(SparseJacobian, EqualsDenseAndFiniteDifferences) {
  EquationElement element({2.0, 0.5}, {1.0, 3.0}, curved_equations());
  ElectricalNetwork network({&element});
  Newton solver(&network, false);
  Eigen::MatrixXd const sparse = solver.compute_jacobian().toDense();
  // By hand at (2, 0.5): [[x1, x0], [1 / (2 sqrt x0), 2 x1]].
  Eigen::Matrix2d expected;
  // Worked out at the start point: [[0.5, 2], [1/(2√2) ≈ 0.354, 2 * 0.5 = 1]].
  expected << 0.5, 2.0, 1.0 / (2.0 * std::sqrt(2.0)), 1.0;
  EXPECT_TRUE(sparse.isApprox(expected, 1e-14)) << sparse;

  double dense[4];
  // get_jacobian fills a dense array in row-major order, which the index i * 2 + j relies on.
  solver.get_jacobian(dense);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(dense[i * 2 + j], expected(i, j), 1e-14);
  }

  // Central differences through the residual evaluation.
  double const h = 1e-6;
  // Central differences have truncation error of order h² ≈ 1e-12 and rounding near 1e-16 / h ≈
  // 1e-10, both well inside the 1e-8 tolerance.
  for (int j = 0; j < 2; ++j) {
    // Copy of the start point, restored below so that each column is differentiated at the same
    // point.
    Eigen::VectorXd const x = solver.variables;
    Eigen::VectorXd plus = x, minus = x;
    plus[j] += h;
    minus[j] -= h;
    solver.set_variables(plus.data());
    Eigen::VectorXd const y_plus = solver.forward();
    solver.set_variables(minus.data());
    Eigen::VectorXd const y_minus = solver.forward();
    // Without this restore, column 1 would be differentiated at a point left shifted by the last
    // perturbation.
    solver.set_variables(x.data());
    for (int i = 0; i < 2; ++i) EXPECT_NEAR((y_plus[i] - y_minus[i]) / (2 * h), sparse(i, j), 1e-8);
  }
}

TEST(SparseJacobian, PatternIsLoggedUntilTheFirstStepAndKeepsZeros) {
  // At x1 = 0 the derivative of x0 x1 by x0 is 0 but stays stored.
  EquationElement element({1.0, 0.0}, {2.0}, [](auto const& x, auto const& p, auto& r) {
    r[0] = x[0] * x[1] - p[0];
    r[1] = x[0] - 0.25 * x[1];
  });
  ElectricalNetwork network({&element});
  Newton solver(&network, false);
  LogCapture log;
  // Before any solve, each call rebuilds the pattern and logs two lines, hence four lines for two
  // calls.
  auto const j1 = solver.compute_jacobian();
  auto const j2 = solver.compute_jacobian();
  // Four entries even though d(x0 x1)/dx0 = x1 = 0 here: the pattern keeps structural zeros.
  EXPECT_EQ(j1.nonZeros(), 4);
  EXPECT_EQ(j2.nonZeros(), 4);
  std::vector<std::string> const expected = {"----- Sparse pattern initialisation -----", "n: 2 nnz: 4",
                                             "----- Sparse pattern initialisation -----", "n: 2 nnz: 4"};
  EXPECT_EQ(log.lines(), expected);

  // One iteration is enough to pass the first step. The log size taken afterwards must not grow
  // with later Jacobians or solves.
  solver.solve_load_flow(1, -1.0);
  auto const lines_after_step = log.lines().size();
  solver.compute_jacobian();
  solver.solve_load_flow(3, -1.0);
  EXPECT_EQ(log.lines().size(), lines_after_step);
}

TEST(SparseJacobian, EmptyColumnAndSingleVariable) {
  EquationElement element({1.0, 1.0}, {}, [](auto const& x, auto const&, auto& r) {
    r[0] = 3.0 * x[0];
    r[1] = 2.0 * x[0];
  });
  ElectricalNetwork network({&element});
  Newton solver(&network, false);
  // x[1] enters no residual, so its column stays empty while column 0 holds 3 and 2.
  auto const j = solver.compute_jacobian();
  EXPECT_EQ(j.rows(), 2);
  EXPECT_EQ(j.col(1).nonZeros(), 0);
  EXPECT_EQ(j.col(0).nonZeros(), 2);

  EquationElement single({1.0}, {}, [](auto const& x, auto const&, auto& r) { r[0] = x[0] * x[0]; });
  ElectricalNetwork single_network({&single});
  Newton single_solver(&single_network, false);
  auto const one = single_solver.compute_jacobian();
  ASSERT_EQ(one.rows(), 1);
  ASSERT_EQ(one.cols(), 1);
  // d(x0²)/dx0 at x0 = 1 is 2.
  EXPECT_DOUBLE_EQ(one.coeff(0, 0), 2.0);
}

TEST(JacobianAnalysis, ReportsElementsBehindEmptyColumnsAndNonFiniteRows) {
  {  // healthy: nothing to report
    EquationElement element({2.0, 0.5}, {1.0, 3.0}, curved_equations());
    ElectricalNetwork network({&element});
    Newton solver(&network, false);
    // Returns indices of elements: those behind empty columns, and those whose rows hold
    // non-finite values.
    auto const [empty, non_finite] = solver.analyse_jacobian();
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(non_finite.empty());
  }
  {  // a lone bus node enters no equation; the third element has sqrt at 0 (infinite)
    Bus bus(1);
    EquationElement healthy({1.0}, {}, [](auto const& x, auto const&, auto& r) { r[0] = x[0]; });
    EquationElement broken({0.0}, {}, [](auto const& x, auto const&, auto& r) { r[0] = sqrt(x[0]); });
    ElectricalNetwork network({&healthy, &bus, &broken});
    Newton solver(&network, false);
    auto const [empty, non_finite] = solver.analyse_jacobian();
    // The element indices follow the order given to the network. The bus is 1; the sqrt at 0 has
    // an infinite derivative in element 2.
    EXPECT_EQ(empty, std::vector<int>({1}));
    EXPECT_EQ(non_finite, std::vector<int>({2}));
  }
  {  // a stored zero leaves its column empty; a NaN makes it non-empty
    EquationElement zero({0.0}, {}, [](auto const& x, auto const&, auto& r) { r[0] = x[0] * x[0]; });
    EquationElement nan({-1.0}, {}, [](auto const& x, auto const&, auto& r) { r[0] = sqrt(x[0]); });
    ElectricalNetwork network({&zero, &nan});
    Newton solver(&network, false);
    auto const [empty, non_finite] = solver.analyse_jacobian();
    // d(x0²)/dx0 at 0 is a stored 0 and counts as empty. sqrt'(-1) is NaN, which is non-finite yet
    // makes the column non-empty.
    EXPECT_EQ(empty, std::vector<int>({0}));
    EXPECT_EQ(non_finite, std::vector<int>({1}));
  }
}

TEST(Diagnostics, ResidualsSeeParameterUpdatesOnlyAfterASolve) {
  EquationElement element({0.0}, {1.0}, [](auto const& x, auto const& p, auto& r) { r[0] = x[0] - p[0]; });
  ElectricalNetwork network({&element});
  Newton solver(&network, false);
  element.parameters[0].update(4.0);
  double y = 0.0;
  solver.get_residuals(&y);
  // Still evaluated with the old parameter: 0 - 1 = -1.
  EXPECT_DOUBLE_EQ(y, -1.0);
  // Zero iterations: the parameter update is taken in, but x0 stays at 0, giving 0 - 4 = -4.
  solver.solve_load_flow(0, 1.0);
  solver.get_residuals(&y);
  EXPECT_DOUBLE_EQ(y, -4.0);
}

TEST(Diagnostics, MatrixMarketFilesByteForByte) {
  EquationElement element({1.0, 0.0}, {2.0}, [](auto const& x, auto const& p, auto& r) {
    r[0] = x[0] * x[1] - p[0];
    r[1] = x[0] - 0.25 * x[1];
  });
  ElectricalNetwork network({&element});
  Newton solver(&network, false);
  std::string const prefix = ::testing::TempDir() + "meridel_jacobian";
  // Writes prefix.mtx (the Jacobian) and prefix_b.mtx (the residual vector).
  solver.save_matrix(prefix);
  // J = [[x1, x0], [1, -0.25]] = [[0, 1], [1, -0.25]]; y = (-2, 1).
  EXPECT_EQ(read_file(prefix + ".mtx"),
            "%%MatrixMarket matrix coordinate  real general\n"
            "2 2 4\n"
            "1 1 0.00000000000000000e+00\n"
            "2 1 1.00000000000000000e+00\n"
            "1 2 1.00000000000000000e+00\n"
            "2 2 -2.50000000000000000e-01\n");
  EXPECT_EQ(read_file(prefix + "_b.mtx"),
            "%%MatrixMarket matrix array real general\n"
            "2 1\n"
            "-2.00000000000000000e+00\n"
            "1.00000000000000000e+00\n");
  // Removes the temporary files so later runs start clean.
  std::remove((prefix + ".mtx").c_str());
  std::remove((prefix + "_b.mtx").c_str());
}

// Non-finite values are data: both files write them as a stream with the
// scientific flag and precision 17 writes them (inf, -inf, nan, -nan).
TEST(Diagnostics, MatrixMarketFilesCarryNonFiniteValues) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // At x = 0: d sqrt(x0) = +inf, d -sqrt(x1) = -inf; p0 = NaN and p1 = inf give
  // a NaN and a -inf residual with a derivative of 1; sqrt(x4) at -1 is NaN
  // with a NaN derivative.
  EquationElement element({0.0, 0.0, 0.0, 0.0, -1.0}, {nan, infinity}, [](auto const& x, auto const& p, auto& r) {
    r[0] = sqrt(x[0]);
    r[1] = -sqrt(x[1]);
    r[2] = x[2] - p[0];
    r[3] = x[3] - p[1];
    r[4] = sqrt(x[4]);
  });
  ElectricalNetwork network({&element});
  Newton solver(&network, false);
  // Builds of the library without NDEBUG would stop at the NaN residuals.
  solver.library_tape().check_for_nan(false);
  std::string const prefix = ::testing::TempDir() + "meridel_non_finite";
  solver.save_matrix(prefix);

  // Uses the same stream formatting the writer uses, so expected text is built rather than typed
  // for non-finite values.
  auto const text = [](double value) {
    std::ostringstream out;
    out << std::scientific << std::setprecision(17) << value;
    return out.str();
  };
  double y[5];
  solver.get_residuals(y);
  EXPECT_EQ(text(y[0]), "0.00000000000000000e+00");
  // The minus sign comes from negating sqrt(0), which gives -0.
  EXPECT_EQ(text(y[1]), "-0.00000000000000000e+00");
  EXPECT_TRUE(std::isnan(y[2]) && std::isnan(y[4]));
  // 0 - inf for p1.
  EXPECT_EQ(text(y[3]), "-inf");
  std::string vector_file = "%%MatrixMarket matrix array real general\n5 1\n";
  for (double const value : y) vector_file += text(value) + "\n";
  EXPECT_EQ(read_file(prefix + "_b.mtx"), vector_file);

  double dense[25];
  solver.get_jacobian(dense);
  // In the 5 × 5 row-major array, index 6k is diagonal entry k, so 0 and 6 are the sqrt
  // derivatives at 0.
  EXPECT_EQ(dense[0], infinity);
  EXPECT_EQ(dense[6], -infinity);
  EXPECT_TRUE(std::isnan(dense[24]));
  std::string const matrix_file = read_file(prefix + ".mtx");
  // Five entries, since each residual depends on one variable only.
  std::string expected = "%%MatrixMarket matrix coordinate  real general\n5 5 5\n";
  for (int k = 0; k < 5; ++k)
    expected += std::to_string(k + 1) + " " + std::to_string(k + 1) + " " + text(dense[6 * k]) + "\n";
  EXPECT_EQ(matrix_file, expected);
  EXPECT_NE(matrix_file.find("1 1 inf\n"), std::string::npos);
  EXPECT_NE(matrix_file.find("2 2 -inf\n"), std::string::npos);
  EXPECT_NE(matrix_file.find("3 3 1.00000000000000000e+00\n"), std::string::npos);
  // Only the "nan" suffix is searched, since the sign printed for a NaN may be either.
  EXPECT_NE(matrix_file.find("nan\n"), std::string::npos);
  std::remove((prefix + ".mtx").c_str());
  std::remove((prefix + "_b.mtx").c_str());
}

TEST(Diagnostics, SaveMatrixReportsAnUnwritablePath) {
  EquationElement element({1.0}, {}, [](auto const& x, auto const&, auto& r) { r[0] = x[0]; });
  ElectricalNetwork network({&element});
  Newton solver(&network, false);
  // The folder is absent, so the first file cannot be opened.
  std::string const prefix = ::testing::TempDir() + "no_such_folder/jacobian";
  try {
    solver.save_matrix(prefix);
    FAIL() << "expected a failure";
  } catch (std::ios_base::failure const& e) {
    // The failure must name the path of the matrix file it could not write.
    EXPECT_NE(std::string(e.what()).find(prefix + ".mtx"), std::string::npos) << e.what();
  }
}

TEST(Diagnostics, NonFiniteValuesAreData) {
  EquationElement element({0.0}, {}, [](auto const& x, auto const&, auto& r) { r[0] = sqrt(x[0]); });
  ElectricalNetwork network({&element});
  Newton solver(&network, false);
  double jacobian = 0.0;
  solver.get_jacobian(&jacobian);
  // The infinite derivative of sqrt at 0 is returned as is, neither thrown on nor replaced.
  EXPECT_EQ(jacobian, infinity);
}
