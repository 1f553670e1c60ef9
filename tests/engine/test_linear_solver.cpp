// The sparse LU behind the Newton iteration: solutions after pivots change,
// and singular Jacobians of every shape ending in the decomposition failure.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "elements/bus.hpp"
#include "elements/potential_ref.hpp"
#include "elements/power_load.hpp"
#include "elements/switch.hpp"
#include "elements/voltage_source.hpp"
#include "fixtures.hpp"
#include "solvers/klu_solver.hpp"
#include "solvers/linear_solver.hpp"
#include "test_support.hpp"

namespace {

Eigen::SparseMatrix<double> dense_to_sparse(Eigen::MatrixXd const& dense) {
  Eigen::SparseMatrix<double> sparse(dense.rows(), dense.cols());
  std::vector<Eigen::Triplet<double>> entries;
  // Every position is stored, zeros included, so that all matrices share one structure.
  for (Eigen::Index j = 0; j < dense.cols(); ++j) {
    for (Eigen::Index i = 0; i < dense.rows(); ++i) entries.emplace_back(i, j, dense(i, j));
  }
  sparse.setFromTriplets(entries.begin(), entries.end());
  sparse.makeCompressed();
  return sparse;
}

std::string const singular_at_0 = "1 Decomposition failed, singular matrix at iteration 0. ";

}  // namespace

TEST(KluSolver, SolvesMatricesOfOneStructureWhosePivotsMove) {
  // The first matrix needs the second row as the pivot of the first column;
  // the second has a zero there, so the pivots kept from the first cannot serve.
  Eigen::MatrixXd const first{{0.0, 1.0, 2.0}, {1.0, 1.0, 0.0}, {0.0, 3.0, 1.0}};
  Eigen::MatrixXd const second{{1.0, 1.0, 2.0}, {0.0, 1.0, 0.0}, {4.0, 3.0, 1.0}};
  Eigen::MatrixXd const third{{2.0, 1.0, 2.0}, {1.0, 5.0, 0.0}, {0.5, 3.0, 1.0}};
  Eigen::VectorXd const b{{1.0, -2.0, 3.0}};
  KluSolver lu;
  lu.analyze_pattern(dense_to_sparse(first));
  for (auto const* matrix : {&first, &second, &third, &first}) {
    ASSERT_TRUE(lu.factorize(dense_to_sparse(*matrix)));
    Eigen::VectorXd x = b;
    ASSERT_TRUE(lu.solve(x));
    EXPECT_LT((*matrix * x - b).norm(), 1e-14);
  }
}

TEST(KluSolver, RefusesSingularMatricesAndRecovers) {
  Eigen::MatrixXd const regular{{2.0, 1.0}, {1.0, 3.0}};
  Eigen::MatrixXd const singular{{1.0, 2.0}, {2.0, 4.0}};
  KluSolver lu;
  Eigen::VectorXd x{{1.0, 1.0}};
  EXPECT_FALSE(lu.factorize(dense_to_sparse(regular)));  // nothing analysed yet
  EXPECT_FALSE(lu.solve(x));
  lu.analyze_pattern(dense_to_sparse(regular));
  EXPECT_FALSE(lu.factorize(dense_to_sparse(singular)));
  EXPECT_FALSE(lu.solve(x));
  ASSERT_TRUE(lu.factorize(dense_to_sparse(regular)));
  ASSERT_TRUE(lu.solve(x));
  EXPECT_NEAR(x[0], 0.4, 1e-15);
  EXPECT_NEAR(x[1], 0.2, 1e-15);
  EXPECT_FALSE(lu.factorize(dense_to_sparse(singular)));  // after a success too
}

// Networks whose Jacobian is structurally singular, of sizes around those on
// which a factorisation without a structural check never returned. Their
// parts are fixed: only the nodes that no element ties leave empty columns.
TEST(SingularJacobian, OpenSwitchBesideAClosedOneFailsAtOnce) {
  for (int m : {1, 120, 125, 400}) {
    Complex const potentials[3] = {400.0, Complex(-200.0, -346.4), Complex(-200.0, 346.4)};
    Bus bus(3, potentials);
    Bus far(3, potentials);  // away from the solution: the first step factorises
    Switch closed(3);
    closed.connect_side(bus, {{0, 0}, {1, 1}, {2, 2}}, false);
    closed.connect_side(far, {{0, 0}, {1, 1}, {2, 2}}, true);
    Ground earth;
    PotentialRef reference;
    earth.connect(reference, {{0, 0}});
    bus.connect(earth, {{0, 0}, {1, 0}, {2, 0}});
    OpenSwitch open(m);
    ElectricalNetwork network({&closed, &open, &reference});
    Newton solver(&network, false);
    expect_runtime_error([&] { solver.solve_load_flow(10, 1e-8); }, singular_at_0);
  }
}

TEST(SingularJacobian, UnconnectedBusesBesideALoadFailAtOnce) {
  for (int unconnected : {4, 6, 40}) {
    Complex const potentials[2] = {230.0, 0.0};
    Complex const power[1] = {Complex(1000.0, 200.0)};
    std::vector<std::unique_ptr<Bus>> buses;
    std::vector<Element*> elements;
    for (int k = 0; k < unconnected; ++k) {
      buses.push_back(std::make_unique<Bus>(2, potentials));
      elements.push_back(buses.back().get());
    }
    Bus fed(2, potentials);
    PowerLoad load(2, power);
    VoltageSource source(2, potentials);
    PotentialRef reference;
    fed.connect(load, {{0, 0}, {1, 1}});
    fed.connect(source, {{0, 0}, {1, 1}});
    fed.connect(reference, {{1, 0}});
    for (Element* element : std::initializer_list<Element*>{&fed, &load, &source, &reference}) {
      elements.push_back(element);
    }
    ElectricalNetwork network(elements);
    Newton solver(&network, false);
    expect_runtime_error([&] { solver.solve_load_flow(10, 1e-8); }, singular_at_0);
  }
}

TEST(SingularJacobian, NumericallySingularFails) {
  // Both equations see only x0 + x1: every entry is present, the matrix has rank 1.
  EquationElement element({0.0, 0.0}, {1.0}, [](auto const& x, auto const& p, auto& r) {
    r[0] = x[0] + x[1] - p[0];
    r[1] = 2.0 * x[0] + 2.0 * x[1] - 2.0 * p[0] + 1.0;
  });
  ElectricalNetwork network({&element});
  Newton solver(&network, false);
  expect_runtime_error([&] { solver.solve_load_flow(10, 1e-8); }, singular_at_0);
}

TEST(LinearSolver, AnotherMatrixOfTheSameRevisionCountIsAnalysedAgain) {
  // Two matrices given their structure once each, one of 2 variables and one
  // of 3: the solver that analysed the first must analyse the second, not
  // take it for the first and refuse its entries.
  JacobianMatrix first;
  first.values() = dense_to_sparse(Eigen::MatrixXd{{4.0, 1.0}, {1.0, 3.0}});
  first.set_structure(nullptr);
  first.written(JacobianMatrix::Writer::plan, true);
  JacobianMatrix second;
  Eigen::MatrixXd const dense{{4.0, 1.0, 0.0}, {1.0, 3.0, 1.0}, {0.0, 1.0, 5.0}};
  second.values() = dense_to_sparse(dense);
  second.set_structure(nullptr);
  second.written(JacobianMatrix::Writer::plan, true);
  LinearSolver solver;
  solver.analyze(first);
  ASSERT_EQ(solver.factorize(first), LinearSolver::Outcome::solved);
  ASSERT_EQ(solver.factorize(second), LinearSolver::Outcome::solved);
  EXPECT_EQ(solver.method(), LinearSolver::Method::blocks);
  EXPECT_EQ(solver.reason(), LinearSolver::Reason::none);
  Eigen::VectorXd const b{{1.0, -2.0, 3.0}};
  Eigen::VectorXd x = b;
  ASSERT_EQ(solver.solve(x), LinearSolver::Outcome::solved);
  Eigen::VectorXd const expected = dense.partialPivLu().solve(b);
  EXPECT_LE((x - expected).cwiseAbs().maxCoeff(), 1e-15 * expected.cwiseAbs().maxCoeff());
}
