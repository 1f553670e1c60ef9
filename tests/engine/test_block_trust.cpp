// Well-conditioned networks whose diagonal blocks are nearly singular in the
// order of elimination: a section behind a closed switch with no reference of
// its own, and a bus whose own admittances nearly cancel. Newton's first step
// must equal a dense solve's and KLU's, and Newton must need the iterations
// of a dense Newton (one for a linear network).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SparseLU>

#include "elements/admittance_load.hpp"
#include "elements/current_load.hpp"
#include "elements/switch.hpp"
#include "every_family.hpp"
#include "grid.hpp"
#include "jacobian_checks.hpp"
#include "solvers/klu_solver.hpp"
#include "solvers/newton.hpp"

namespace {

enum class LoadKind { admittance, current, power };
std::string name(LoadKind kind) {
  return kind == LoadKind::admittance ? "admittance" : kind == LoadKind::current ? "current" : "power";
}

std::vector<Complex> diagonal_impedance(Complex z) {
  std::vector<Complex> matrix(16, Complex(0.0, 0.0));
  for (int k = 0; k < 4; ++k) matrix[static_cast<std::size_t>(k * 5)] = z;
  return matrix;
}

void join(Grid& grid, Bus& from, Bus& to, std::vector<Complex> const& z) {
  auto* line = grid.add<SimplifiedLine>(4, z.data());
  line->connect_side(from, same_ports(4), true);
  line->connect_side(to, same_ports(4), false);
}

// A star load of the kind on the four conductors of `bus`, or a delta one on its phases.
void load(Grid& grid, Bus& bus, LoadKind kind, bool delta) {
  Complex const admittances[3] = {Complex(0.1, 0.0), Complex(0.05, 0.02), Complex(0.08, -0.01)};
  Complex const currents[3] = {Complex(20.0, -4.0), Complex(15.0, 2.0), Complex(-10.0, 10.0)};
  Complex const powers[3] = {Complex(4000.0, 800.0), Complex(2500.0, -300.0), Complex(3000.0, 100.0)};
  int const n = delta ? 3 : 4;
  PortPairs const ports = same_ports(n);
  switch (kind) {
    case LoadKind::admittance:
      bus.connect(delta ? static_cast<Element&>(*grid.add<DeltaAdmittanceLoad>(3, admittances))
                        : static_cast<Element&>(*grid.add<AdmittanceLoad>(4, admittances)),
                  ports);
      break;
    case LoadKind::current:
      bus.connect(delta ? static_cast<Element&>(*grid.add<DeltaCurrentLoad>(3, currents))
                        : static_cast<Element&>(*grid.add<CurrentLoad>(4, currents)),
                  ports);
      break;
    case LoadKind::power:
      bus.connect(delta ? static_cast<Element&>(*grid.add<DeltaPowerLoad>(3, powers))
                        : static_cast<Element&>(*grid.add<PowerLoad>(4, powers)),
                  ports);
      break;
  }
}

// Source (neutral on the reference) -> line z_a -> bus -> closed switch ->
// bus -> line z_b -> bus with the load: the section behind the switch has no
// reference of its own.
std::unique_ptr<ElectricalNetwork> switch_network(Grid& grid, Complex z_a, Complex z_b, LoadKind kind, bool delta) {
  Bus* source = grid.source(230.0);
  Bus* before = grid.bus(4, 230.0);
  join(grid, *source, *before, diagonal_impedance(z_a));
  Bus* after = grid.bus(4, 230.0);
  auto* closed = grid.add<Switch>(4);
  closed->connect_side(*before, same_ports(4), true);
  closed->connect_side(*after, same_ports(4), false);
  Bus* end = grid.bus(4, 230.0);
  join(grid, *after, *end, diagonal_impedance(z_b));
  load(grid, *end, kind, delta);
  return grid.network();
}

// Source -> A -> B -> C over lines of 1e-3 + 1j ohm per conductor; at B a
// delta capacitor bank of -(2/3) y (1 + delta) per branch tuned against its
// two lines (so that B's own admittance nearly cancels between phases), the
// load at C.
std::unique_ptr<ElectricalNetwork> cancelling_network(Grid& grid, double delta, LoadKind kind) {
  Complex const z(1e-3, 1.0);
  auto const impedance = diagonal_impedance(z);
  Bus* source = grid.source(230.0);
  Bus* a = grid.bus(4, 230.0);
  Bus* b = grid.bus(4, 230.0);
  Bus* c = grid.bus(4, 230.0);
  join(grid, *source, *a, impedance);
  join(grid, *a, *b, impedance);
  join(grid, *b, *c, impedance);
  Complex const bank = -(2.0 / 3.0) * (1.0 + delta) / z;
  Complex const banks[3] = {bank, bank, bank};
  b->connect(*grid.add<DeltaAdmittanceLoad>(3, banks), same_ports(3));
  load(grid, *c, kind, false);
  return grid.network();
}

using Build = std::function<std::unique_ptr<ElectricalNetwork>(Grid&)>;

Eigen::MatrixXd dense_jacobian(Newton& solver) {
  auto const n = solver.variables.size();
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> jacobian(n, n);
  solver.get_jacobian(jacobian.data());
  return jacobian;
}

// Newton with dense solves of the tape's Jacobian: its iteration count.
int dense_newton_iterations(Build const& build, double tolerance) {
  Grid grid;
  auto network = build(grid);
  Newton solver(network.get(), false);
  for (int iteration = 0; iteration < 50; ++iteration) {
    Eigen::VectorXd const y = solver.forward();
    if (y.cwiseAbs().maxCoeff() <= tolerance) return iteration;
    solver.variables -= dense_jacobian(solver).fullPivLu().solve(y);
  }
  return -1;
}

// The first step against a dense solve and KLU's, then the iterations
// against a dense Newton's; `linear` networks converge in one step.
void expect_steps_of_a_dense_newton(Build const& build, bool linear, std::string const& what) {
  double const tolerance = 1e-8;
  Grid grid;
  auto network = build(grid);
  Newton solver(network.get(), false);
  Eigen::VectorXd const start = solver.variables;
  Eigen::VectorXd const y = solver.forward();
  Eigen::VectorXd const dense_step = dense_jacobian(solver).fullPivLu().solve(y);
  auto const jacobian = solver.compute_jacobian();
  KluSolver klu;
  klu.analyze_pattern(jacobian);
  ASSERT_TRUE(klu.factorize(jacobian)) << what;
  Eigen::VectorXd klu_step = y;
  ASSERT_TRUE(klu.solve(klu_step)) << what;

  solver.solve_load_flow(1, tolerance);
  Eigen::VectorXd const step = start - solver.variables;
  double const scale = dense_step.cwiseAbs().maxCoeff();
  EXPECT_LE((step - dense_step).cwiseAbs().maxCoeff(), 1e-10 * scale) << what << ": against the dense step";
  EXPECT_LE((step - klu_step).cwiseAbs().maxCoeff(), 1e-10 * scale) << what << ": against KLU's step";

  solver.variables = start;
  auto const [iterations, error] = solver.solve_load_flow(50, tolerance);
  EXPECT_LE(error, tolerance) << what;
  int const dense = dense_newton_iterations(build, tolerance);
  EXPECT_EQ(iterations, dense) << what;
  if (linear) EXPECT_EQ(iterations, 1) << what;
}

LoadKind const every_kind[] = {LoadKind::admittance, LoadKind::current, LoadKind::power};

}  // namespace

TEST(BlockTrust, ClosedSwitchFeedingASectionWithoutItsOwnReference) {
  for (LoadKind const kind : every_kind) {
    for (bool const delta : {false, true}) {
      std::string const what = name(kind) + (delta ? " delta" : " star") + " load behind the switch";
      expect_steps_of_a_dense_newton(
          [&](Grid& grid) { return switch_network(grid, Complex(1e-3, 5e-4), Complex(1e-3, 5e-4), kind, delta); },
          kind == LoadKind::admittance, what);
    }
  }
}

TEST(BlockTrust, ClosedSwitchOverATableOfImpedances) {
  // Resistive and inductive lines from 10^-3.5 to 1 ohm on either side.
  for (double const exponent_a : {-3.5, -2.5, -1.5, -0.5, 0.0}) {
    for (double const exponent_b : {-3.5, -3.0, -2.0, -1.0, 0.0}) {
      Complex const z_a = std::pow(10.0, exponent_a) * Complex(1.0, 0.3);
      Complex const z_b = std::pow(10.0, exponent_b) * Complex(0.6, 1.0);
      for (LoadKind const kind : every_kind) {
        std::string const what = name(kind) + " load, z_a 10^" + std::to_string(exponent_a) + ", z_b 10^" +
                                 std::to_string(exponent_b);
        expect_steps_of_a_dense_newton([&](Grid& grid) { return switch_network(grid, z_a, z_b, kind, false); },
                                       kind == LoadKind::admittance, what);
      }
    }
  }
}

TEST(BlockTrust, BusWhoseOwnAdmittanceNearlyCancels) {
  // (A constant-current load at C has no solution that a dense Newton finds
  // from the flat start: the bank resonates with the lines.)
  for (double const delta : {1e-12, 1e-10, 1e-6}) {
    for (LoadKind const kind : {LoadKind::admittance, LoadKind::power}) {
      std::string const what = name(kind) + " load, delta " + std::to_string(delta);
      expect_steps_of_a_dense_newton([&](Grid& grid) { return cancelling_network(grid, delta, kind); },
                                     kind == LoadKind::admittance, what);
    }
  }
}

TEST(BlockTrust, JoinedBlocksKeepServingTheNetworksThatNeededThem) {
  // The offending blocks are joined once, and the joined structure then
  // serves by blocks, trusted, its solutions refined.
  Build const builds[] = {
      [](Grid& grid) { return switch_network(grid, Complex(1e-3, 5e-4), Complex(1e-3, 5e-4), LoadKind::power, false); },
      [](Grid& grid) { return cancelling_network(grid, 1e-10, LoadKind::power); },
  };
  for (Build const& build : builds) {
    Grid grid;
    auto network = build(grid);
    Newton solver(network.get(), false);
    ASSERT_LE(solver.solve_load_flow(50, 1e-8).second, 1e-8);
    EXPECT_GE(solver.linear_solver().joins(), 1);
    EXPECT_EQ(solver.linear_solver().method(), LinearSolver::Method::blocks_refined);
    EXPECT_TRUE(solver.linear_solver().blocks().trusted());
  }
}

namespace {

// The Jacobian of a network at its start, as the linear solver takes it:
// every entry constant between factorisations unless `varying`.
JacobianMatrix start_jacobian(Build const& build, bool varying = true) {
  Grid grid;
  auto network = build(grid);
  Newton solver(network.get(), false);
  JacobianMatrix matrix;
  matrix.values() = solver.compute_jacobian();
  std::vector<std::int32_t> const none;
  matrix.set_structure(varying ? nullptr : &none);
  matrix.written(JacobianMatrix::Writer::plan, true);
  return matrix;
}

// A square matrix of `n` with a diagonal and `per_column` entries at random rows.
JacobianMatrix random_matrix(int n, int per_column, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> row(0, n - 1);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<Eigen::Triplet<double>> entries;
  for (int j = 0; j < n; ++j) {
    entries.emplace_back(j, j, 4.0 + value(generator));
    for (int k = 0; k < per_column; ++k) entries.emplace_back(row(generator), j, value(generator));
  }
  JacobianMatrix matrix;
  matrix.values().resize(n, n);
  matrix.values().setFromTriplets(entries.begin(), entries.end());
  matrix.values().makeCompressed();
  matrix.set_structure(nullptr);
  matrix.written(JacobianMatrix::Writer::plan, true);
  return matrix;
}

struct PathCase {
  std::string name;
  std::function<JacobianMatrix()> matrix;
  int joins;  // allowed
  LinearSolver::Method method;
  LinearSolver::Reason reason;
};

}  // namespace

TEST(LinearSolverPaths, EachWayOfServingIsTakenWhereItShouldAndSolvesLikeAnotherLu) {
  auto const feeder = [](Grid& grid) { return hub_network(grid, 6, 12); };
  auto const behind_switch = [](double r) {
    return [r](Grid& grid) { return switch_network(grid, Complex(r, r / 2), Complex(r, r / 2), LoadKind::power, false); };
  };
  auto const cancelling = [](double delta) {
    return [delta](Grid& grid) { return cancelling_network(grid, delta, LoadKind::power); };
  };
  using M = LinearSolver::Method;
  using R = LinearSolver::Reason;
  std::vector<PathCase> const cases = {
      {"a feeder: blocks, trusted", [&] { return start_jacobian(feeder); }, LinearSolver::default_joins, M::blocks,
       R::none},
      {"behind a switch: blocks joined, then trusted and refined", [&] { return start_jacobian(behind_switch(1e-3)); },
       LinearSolver::default_joins, M::blocks_refined, R::none},
      {"mildly untrusted, not joined: checked", [] { return start_jacobian(every_family); }, 0, M::blocks_checked,
       R::none},
      {"untrusted, not joined: refined until it converges", [&] { return start_jacobian(cancelling(1e-4), false); }, 0,
       M::blocks_checked, R::none},
      // (Behind a switch, the blocks pivoting on scaled values find the pivot
      // under the floor instead.)
      {"untrusted, not joined: inaccurate, to KLU", [&] { return start_jacobian(cancelling(1e-8), false); }, 0, M::klu,
       R::inaccurate_solution},
      {"a pivot under the floor, not joined: to KLU", [&] { return start_jacobian(behind_switch(0.1)); }, 0, M::klu,
       R::untrusted_pivots},
      {"too much fill: to KLU", [] { return random_matrix(1500, 4, 3); }, LinearSolver::default_joins, M::klu,
       R::too_much_fill},
  };
  for (PathCase const& c : cases) {
    JacobianMatrix const matrix = c.matrix();
    Eigen::VectorXd const b = random_vector(matrix.values().rows(), 7);
    LinearSolver solver(c.joins);
    solver.analyze(matrix);
    ASSERT_EQ(solver.factorize(matrix), LinearSolver::Outcome::solved) << c.name;
    Eigen::VectorXd x = b;
    ASSERT_EQ(solver.solve(x), LinearSolver::Outcome::solved) << c.name;
    EXPECT_EQ(solver.method(), c.method) << c.name;
    EXPECT_EQ(solver.reason(), c.reason) << c.name;
    // Eigen's sparse LU, with its own ordering and partial pivoting.
    Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> reference(matrix.values());
    Eigen::VectorXd const expected = reference.solve(b);
    EXPECT_LE((x - expected).cwiseAbs().maxCoeff(), 1e-10 * expected.cwiseAbs().maxCoeff()) << c.name;
  }
}

TEST(LinearSolverPaths, ManyUntrustedBlocksGoToKluWithoutJoiningOneAtATime) {
  // A trunk of 100 laterals of 10 sections, each behind a closed switch.
  // Each lateral's neutral earthed at its end: its factorisation completes
  // with a few untrusted blocks per lateral, and joins, which grow blocks
  // along the trunk without settling, stop before the joins allowed, where
  // a round no longer halves them. Without those earths, each section has
  // no reference of its own and its last block fails its pivots: a failed
  // pivot in so many blocks goes to KLU at once (joins, which meet the first
  // failed block only, would spend every analysis allowed). Either way KLU
  // serves, and its solution must be another LU's.
  auto const laterals = [](bool earthed) {
    return [earthed](Grid& grid) {
      Bus* upstream = grid.source(230.0);
      auto const z = diagonal_impedance(Complex(2e-4, 1e-4));
      for (int l = 0; l < 100; ++l) {
        Bus* junction = grid.bus(4, 230.0);
        join(grid, *upstream, *junction, z);
        upstream = junction;
        Bus* bus = grid.bus(4, 230.0);
        auto* closed = grid.add<Switch>(4);
        closed->connect_side(*junction, same_ports(4), true);
        closed->connect_side(*bus, same_ports(4), false);
        for (int s = 0; s < 10; ++s) {
          Bus* next = grid.bus(4, 230.0);
          join(grid, *bus, *next, z);
          load(grid, *next, LoadKind::power, false);
          bus = next;
        }
        if (earthed) bus->connect(*grid.add<PotentialRef>(), {{3, 0}});
      }
      return grid.network();
    };
  };
  for (bool const earthed : {true, false}) {
    std::string const what = earthed ? "laterals earthed at their ends" : "floating laterals";
    JacobianMatrix const matrix = start_jacobian(laterals(earthed));
    Eigen::VectorXd const b = random_vector(matrix.values().rows(), 7);
    LinearSolver solver;
    solver.analyze(matrix);
    ASSERT_EQ(solver.factorize(matrix), LinearSolver::Outcome::solved) << what;
    Eigen::VectorXd x = b;
    ASSERT_EQ(solver.solve(x), LinearSolver::Outcome::solved) << what;
    EXPECT_EQ(solver.method(), LinearSolver::Method::klu) << what;
    if (earthed) {
      EXPECT_GE(solver.joins(), 1) << what;
      EXPECT_LT(solver.joins(), LinearSolver::default_joins) << what;
      EXPECT_EQ(solver.reason(), LinearSolver::Reason::untrusted_blocks) << what;
    } else {
      EXPECT_EQ(solver.joins(), 0) << what;
      EXPECT_EQ(solver.reason(), LinearSolver::Reason::untrusted_pivots) << what;
      EXPECT_GT(solver.blocks().untrusted_blocks(), 100) << what;
    }
    Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> reference(matrix.values());
    Eigen::VectorXd const expected = reference.solve(b);
    EXPECT_LE((x - expected).cwiseAbs().maxCoeff(), 1e-10 * expected.cwiseAbs().maxCoeff()) << what;
  }
}

TEST(LinearSolverPaths, AStructurallySingularMatrixGoesToKluWhichFindsItSingular) {
  // A variable on which nothing depends.
  JacobianMatrix matrix;
  matrix.values().resize(3, 3);
  matrix.values().insert(0, 0) = 1.0;
  matrix.values().insert(1, 0) = 1.0;
  matrix.values().insert(2, 1) = 2.0;
  matrix.values().insert(2, 2) = 2.0;
  matrix.values().makeCompressed();
  matrix.set_structure(nullptr);
  LinearSolver solver;
  solver.analyze(matrix);
  EXPECT_EQ(solver.factorize(matrix), LinearSolver::Outcome::singular);
  EXPECT_EQ(solver.method(), LinearSolver::Method::klu);
  EXPECT_EQ(solver.reason(), LinearSolver::Reason::structurally_singular);
}

TEST(LinearSolverPaths, AfterAFallBackKluServesUntilTheConstantEntriesChange) {
  // An inaccurate solution (a bank cancelling its bus's admittance); a pivot
  // under the floor (behind a switch).
  Build const builds[] = {
      [](Grid& grid) { return cancelling_network(grid, 1e-8, LoadKind::power); },
      [](Grid& grid) { return switch_network(grid, Complex(0.1, 0.05), Complex(0.1, 0.05), LoadKind::power, false); },
  };
  for (int which = 0; which < 2; ++which) {
    JacobianMatrix matrix = start_jacobian(builds[which], false);
    Eigen::VectorXd const b = random_vector(matrix.values().rows(), 7);
    LinearSolver solver(0);
    solver.analyze(matrix);
    Eigen::VectorXd x = b;
    ASSERT_EQ(solver.factorize(matrix), LinearSolver::Outcome::solved);
    ASSERT_EQ(solver.solve(x), LinearSolver::Outcome::solved);
    ASSERT_EQ(solver.method(), LinearSolver::Method::klu);
    // Only the varying entries (none here) were written again: KLU serves.
    matrix.written(JacobianMatrix::Writer::plan, false);
    ASSERT_EQ(solver.factorize(matrix), LinearSolver::Outcome::solved);
    EXPECT_EQ(solver.method(), LinearSolver::Method::klu);
    EXPECT_EQ(solver.reason(), LinearSolver::Reason::stepped_aside);
    // New constant entries: the blocks are tried again.
    matrix.written(JacobianMatrix::Writer::plan, true);
    ASSERT_EQ(solver.factorize(matrix), LinearSolver::Outcome::solved);
    EXPECT_NE(solver.reason(), LinearSolver::Reason::stepped_aside);
    if (which == 0) EXPECT_EQ(solver.method(), LinearSolver::Method::blocks_checked);
    x = b;
    ASSERT_EQ(solver.solve(x), LinearSolver::Outcome::solved);
    Eigen::VectorXd const dense = Eigen::MatrixXd(matrix.values()).fullPivLu().solve(b);
    EXPECT_LE((x - dense).cwiseAbs().maxCoeff(), 1e-10 * dense.cwiseAbs().maxCoeff());
  }
}
