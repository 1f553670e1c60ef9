// The factorisation by dense blocks against KLU: the same solutions on the
// Jacobians of real networks (radial, with a busbar of many feeders, meshed so
// that blocks fill in, with sources and switches whose unknowns need merged
// blocks), and the matrices it leaves to KLU.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "elements/switch.hpp"
#include "elements/three_phase_transformer.hpp"
#include "european_lv.hpp"
#include "every_family.hpp"
#include "grid.hpp"
#include "jacobian_checks.hpp"
#include "solvers/blocks/block_lu.hpp"
#include "solvers/klu_solver.hpp"
#include "solvers/newton.hpp"
#include "solvers/sparse_position.hpp"

namespace {

using Sparse = Eigen::SparseMatrix<double>;

// Solves J x = b by blocks and by KLU and compares: the two solutions agree
// to rounding (against the size of the solution), and the blocks' solution
// solves the system as well as KLU's does.
void expect_same_solution(Sparse const& jacobian, std::string const& what, unsigned seed = 1) {
  Eigen::VectorXd const b = random_vector(jacobian.rows(), seed);

  KluSolver klu;
  klu.analyze_pattern(jacobian);
  ASSERT_TRUE(klu.factorize(jacobian)) << what;
  Eigen::VectorXd by_klu = b;
  ASSERT_TRUE(klu.solve(by_klu)) << what;

  BlockLU blocks;
  ASSERT_EQ(blocks.analyze(jacobian), blocks::Refusal::none) << what;
  ASSERT_TRUE(blocks.factorize(jacobian)) << what;
  Eigen::VectorXd by_blocks = b;
  blocks.solve(by_blocks);

  double const scale = by_klu.cwiseAbs().maxCoeff();
  EXPECT_LE((by_blocks - by_klu).cwiseAbs().maxCoeff(), 1e-9 * scale) << what;
  double const klu_residual = (jacobian * by_klu - b).cwiseAbs().maxCoeff();
  double const block_residual = (jacobian * by_blocks - b).cwiseAbs().maxCoeff();
  EXPECT_LE(block_residual, std::max(100.0 * klu_residual, 1e-12)) << what;
}

// A meshed grid: feeders from one source whose far ends are tied by lines,
// and one closed switch in each feeder.
std::unique_ptr<ElectricalNetwork> meshed_network(Grid& grid, int feeders, int buses) {
  Bus* hub = grid.source(230.0);
  std::vector<Bus*> ends;
  for (int f = 0; f < feeders; ++f) {
    Bus* upstream = hub;
    auto const z = impedance(0.05, true);
    for (int b = 0; b < buses; ++b) {
      Bus* bus = grid.bus(4, 230.0);
      if (b == buses / 2) {
        auto* closed = grid.add<Switch>(4);
        closed->connect_side(*upstream, same_ports(4), true);
        closed->connect_side(*bus, same_ports(4), false);
      } else {
        auto* line = grid.add<SimplifiedLine>(4, z.data());
        line->connect_side(*upstream, same_ports(4), true);
        line->connect_side(*bus, same_ports(4), false);
      }
      Complex const power[3] = {Complex(500.0 + b, 100.0), Complex(400.0, 20.0 * f), Complex(300.0, -50.0)};
      bus->connect(*grid.add<PowerLoad>(4, power), same_ports(4));
      upstream = bus;
    }
    ends.push_back(upstream);
  }
  auto const tie = impedance(0.2, true);
  for (std::size_t f = 0; f + 1 < ends.size(); ++f) {
    auto* line = grid.add<SimplifiedLine>(4, tie.data());
    line->connect_side(*ends[f], same_ports(4), true);
    line->connect_side(*ends[f + 1], same_ports(4), false);
  }
  return grid.network();
}

// An LV network shaped like the IEEE European LV feeder: an MV source, a Dyn11
// transformer, a tree of three-wire lines (the neutral held at 0 V at every
// bus) and a few single-phase loads at the ends of its branches; most buses
// carry no load, so most blocks never change between iterations.
std::unique_ptr<ElectricalNetwork> lv_tree(Grid& grid) {
  Bus* mv = grid.bus(3, 11000.0);
  auto const mv_voltages = phase_voltages(11000.0);
  mv->connect(*grid.add<DeltaVoltageSource>(3, std::vector<Complex>{mv_voltages[0] - mv_voltages[1],
                                                                     mv_voltages[1] - mv_voltages[2]}
                                                   .data()),
              same_ports(3));
  mv->connect(*grid.add<DeltaPotentialRef>(3), same_ports(3));
  Bus* lv = grid.bus(4, 230.0);
  auto* transformer = grid.add<ThreePhaseTransformer>(3, 4, "D", "y", Complex(0.002, 0.008), Complex(1e-6, -1e-5),
                                                      230.0 * std::sqrt(3.0) / 11000.0, 11);
  transformer->connect_side(*mv, same_ports(3), true);
  transformer->connect_side(*lv, same_ports(4), false);
  lv->connect(*grid.add<PotentialRef>(), {{3, 0}});
  std::vector<Complex> z(9, Complex(0.004, 0.002));
  for (int k = 0; k < 3; ++k) z[static_cast<std::size_t>(k * 4)] = Complex(0.02, 0.01);
  // Three branches of 30 sections, each with a side branch of 10 halfway.
  for (int branch = 0; branch < 3; ++branch) {
    Bus* upstream = lv;
    for (int b = 0; b < 30; ++b) {
      auto* line = grid.add<SimplifiedLine>(3, z.data());
      Bus* bus = grid.bus(4, 230.0);
      line->connect_side(*upstream, same_ports(3), true);
      line->connect_side(*bus, same_ports(3), false);
      bus->connect(*grid.add<PotentialRef>(), {{3, 0}});
      if (b == 15) {
        Bus* side = bus;
        for (int c = 0; c < 10; ++c) {
          auto* side_line = grid.add<SimplifiedLine>(3, z.data());
          Bus* next = grid.bus(4, 230.0);
          side_line->connect_side(*side, same_ports(3), true);
          side_line->connect_side(*next, same_ports(3), false);
          next->connect(*grid.add<PotentialRef>(), {{3, 0}});
          side = next;
        }
        Complex const power[1] = {Complex(2000.0, 300.0)};
        side->connect(*grid.add<PowerLoad>(2, power), {{branch, 0}, {3, 1}});
      }
      upstream = bus;
    }
    Complex const power[1] = {Complex(3000.0, 500.0)};
    upstream->connect(*grid.add<PowerLoad>(2, power), {{(branch + 1) % 3, 0}, {3, 1}});
  }
  return grid.network();
}

}  // namespace

TEST(BlockLU, SolvesLikeKluOnABusbarOfManyFeeders) {
  Grid grid;
  auto network = hub_network(grid, 45, 11);
  Newton solver(network.get(), false);
  ASSERT_GT(solver.independents_size(), 3000);
  expect_same_solution(solver.compute_jacobian(), "flat start");
  auto const [iterations, error] = solver.solve_load_flow(20, 1e-8);
  ASSERT_LE(error, 1e-8);
  EXPECT_EQ(solver.linear_solver().method(), LinearSolver::Method::blocks);
  EXPECT_EQ(solver.linear_solver().joins(), 0);
  expect_same_solution(solver.compute_jacobian(), "solution", 2);
  shake(solver, 5);
  expect_same_solution(solver.compute_jacobian(), "shaken", 3);
}

TEST(BlockLU, SolvesLikeKluOnMeshedNetworksWithSwitches) {
  for (int feeders : {2, 6}) {
    Grid grid;
    auto network = meshed_network(grid, feeders, 40);
    Newton solver(network.get(), false);
    std::string const what = std::to_string(feeders) + " feeders";
    expect_same_solution(solver.compute_jacobian(), what + ", flat start");
    auto const [iterations, error] = solver.solve_load_flow(20, 1e-8);
    ASSERT_LE(error, 1e-8) << what;
    shake(solver, 11);
    expect_same_solution(solver.compute_jacobian(), what + ", shaken");
  }
}

TEST(BlockLU, SolvesLikeKluOnEveryElementFamilyAndAnLvTree) {
  {
    Grid grid;
    auto network = every_family(grid);
    Newton solver(network.get(), false);
    expect_same_solution(solver.compute_jacobian(), "every family, flat start");
    for (unsigned seed : {1u, 2u}) {
      shake(solver, seed);
      expect_same_solution(solver.compute_jacobian(), "every family, shaken " + std::to_string(seed), seed);
    }
  }
  Grid grid;
  auto network = lv_tree(grid);
  Newton solver(network.get(), false);
  expect_same_solution(solver.compute_jacobian(), "LV tree, flat start");
  auto const [iterations, error] = solver.solve_load_flow(20, 1e-8);
  ASSERT_LE(error, 1e-8);
  expect_same_solution(solver.compute_jacobian(), "LV tree, solution", 2);
  shake(solver, 9);
  expect_same_solution(solver.compute_jacobian(), "LV tree, shaken", 3);
}

TEST(BlockLU, SolvesLikeKluOnTheEuropeanLvFeeder) {
  Grid grid;
  auto network = european_lv::network(grid);
  Newton solver(network.get(), false);
  ASSERT_GT(solver.independents_size(), 5000);
  expect_same_solution(solver.compute_jacobian(), "flat start");
  auto const [iterations, error] = solver.solve_load_flow(20, 1e-8);
  ASSERT_LE(error, 1e-8);
  // A real feeder: the blocks are trusted as analysed, no check, no join.
  EXPECT_EQ(solver.linear_solver().method(), LinearSolver::Method::blocks);
  EXPECT_EQ(solver.linear_solver().joins(), 0);
  expect_same_solution(solver.compute_jacobian(), "solution", 2);
  shake(solver, 4);
  expect_same_solution(solver.compute_jacobian(), "shaken", 3);
}

TEST(BlockLU, NewtonRefactorisesWhatParameterUpdatesChange) {
  // Two copies of an LV tree; the lines of both get new impedances, and one
  // solver looks at its Jacobian before solving. Both must then take the
  // same steps: a factorisation that kept the blocks of the old impedances
  // would take others.
  Grid grids[2];
  std::unique_ptr<ElectricalNetwork> networks[2] = {lv_tree(grids[0]), lv_tree(grids[1])};
  std::vector<std::unique_ptr<Newton>> solvers;
  std::vector<Complex> z(9, Complex(0.006, 0.003));
  for (int k = 0; k < 3; ++k) z[static_cast<std::size_t>(k * 4)] = Complex(0.03, 0.012);
  for (int copy = 0; copy < 2; ++copy) {
    solvers.push_back(std::make_unique<Newton>(networks[copy].get(), false));
    ASSERT_LE(solvers.back()->solve_load_flow(20, 1e-8).second, 1e-8);
    for (Element* element : grids[copy].order) {
      if (auto* line = dynamic_cast<SimplifiedLine*>(element)) line->update_line_parameters(z.data());
    }
  }
  solvers[0]->solve_load_flow(0, 1e-8);  // the new impedances reach the solver
  solvers[0]->analyse_jacobian();
  auto const first = solvers[0]->solve_load_flow(20, 1e-8);
  auto const second = solvers[1]->solve_load_flow(20, 1e-8);
  EXPECT_EQ(first.first, second.first);
  EXPECT_LE(first.second, 1e-8);
  EXPECT_EQ(solvers[0]->variables, solvers[1]->variables);
}

TEST(BlockLU, LeavesSingularMatricesToTheCaller) {
  // A variable on which nothing depends: its block cannot be made regular.
  Eigen::SparseMatrix<double> empty_column(3, 3);
  empty_column.insert(0, 0) = 1.0;
  empty_column.insert(1, 0) = 1.0;
  empty_column.insert(1, 1) = 2.0;
  empty_column.makeCompressed();
  BlockLU blocks;
  EXPECT_EQ(blocks.analyze(empty_column), blocks::Refusal::structurally_singular);

  // A regular structure with singular values, then regular ones.
  Eigen::SparseMatrix<double> matrix(2, 2);
  matrix.insert(0, 0) = 1.0;
  matrix.insert(0, 1) = 2.0;
  matrix.insert(1, 0) = 2.0;
  matrix.insert(1, 1) = 4.0;
  matrix.makeCompressed();
  ASSERT_EQ(blocks.analyze(matrix), blocks::Refusal::none);
  EXPECT_FALSE(blocks.factorize(matrix));
  matrix.coeffRef(1, 1) = 3.0;
  ASSERT_TRUE(blocks.factorize(matrix));
  Eigen::VectorXd x{{1.0, 1.0}};
  blocks.solve(x);
  EXPECT_NEAR(x[0], -1.0, 1e-15);
  EXPECT_NEAR(x[1], 1.0, 1e-15);
}

TEST(BlockLU, RefactorisesOnlyWhatTheVaryingEntriesReach) {
  // A long feeder whose only non-linear load sits at one bus: between
  // iterations only that load's entries change.
  Grid grid;
  Bus* upstream = grid.source(230.0);
  auto const z = impedance(0.02, true);
  Bus* loaded = nullptr;
  for (int b = 0; b < 60; ++b) {
    auto* line = grid.add<SimplifiedLine>(4, z.data());
    Bus* bus = grid.bus(4, 230.0);
    line->connect_side(*upstream, same_ports(4), true);
    line->connect_side(*bus, same_ports(4), false);
    if (b == 20) loaded = bus;
    upstream = bus;
  }
  Complex const power[3] = {Complex(3000.0, 500.0), Complex(2000.0, 0.0), Complex(1000.0, -300.0)};
  loaded->connect(*grid.add<PowerLoad>(4, power), same_ports(4));
  auto network = grid.network();
  Newton solver(network.get(), false);
  Sparse jacobian = solver.compute_jacobian();
  // The entries that depend on the variables: those that move when they do.
  Eigen::VectorXd const before(Eigen::Map<Eigen::VectorXd const>(jacobian.valuePtr(), jacobian.nonZeros()));
  shake(solver, 3);
  Sparse const shaken = solver.compute_jacobian();
  std::vector<std::int32_t> varying;
  for (Eigen::Index p = 0; p < shaken.nonZeros(); ++p) {
    if (shaken.valuePtr()[p] != before[p]) varying.push_back(static_cast<std::int32_t>(p));
  }
  ASSERT_FALSE(varying.empty());

  BlockLU blocks;
  ASSERT_EQ(blocks.analyze(jacobian, &varying), blocks::Refusal::none);
  ASSERT_TRUE(blocks.factorize(jacobian));
  EXPECT_EQ(blocks.refactorized_blocks(), blocks.block_count());
  ASSERT_TRUE(blocks.refactorize(shaken));
  // The unloaded sections on either side are folded in first and kept.
  EXPECT_LE(blocks.refactorized_blocks(), 3);

  BlockLU full;
  ASSERT_EQ(full.analyze(shaken, &varying), blocks::Refusal::none);
  ASSERT_TRUE(full.factorize(shaken));
  std::mt19937 generator(5);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  Eigen::VectorXd b(shaken.rows());
  for (Eigen::Index k = 0; k < b.size(); ++k) b[k] = uniform(generator);
  Eigen::VectorXd partial_solution = b;
  blocks.solve(partial_solution);
  Eigen::VectorXd full_solution = b;
  full.solve(full_solution);
  EXPECT_EQ(partial_solution, full_solution);  // the same arithmetic, bit for bit
}

TEST(BlockLU, ARefactorisationMeasuresWhatAFullFactorisationMeasures) {
  // A refactorisation keeps the scales of the last full factorisation only
  // while no row's or column's largest magnitude crosses a power of two, and
  // decides that from bounds on the varying entries and one witness per row
  // and column. Rounds of random changes to the varying entries (all of them
  // a little, a few of them a lot, some by exact powers of two, some to
  // zero), each refactorised and compared with a fresh full factorisation of
  // the same matrix: the same growth and conditioning in every block, and
  // the same solution bit for bit.
  Grid grid;
  Bus* upstream = grid.source(230.0);
  auto const z = impedance(0.02, true);
  Complex const power[3] = {Complex(3000.0, 500.0), Complex(2000.0, 0.0), Complex(1000.0, -300.0)};
  for (int b = 0; b < 30; ++b) {
    auto* line = grid.add<SimplifiedLine>(4, z.data());
    Bus* bus = grid.bus(4, 230.0);
    line->connect_side(*upstream, same_ports(4), true);
    line->connect_side(*bus, same_ports(4), false);
    if (b % 3 == 0) bus->connect(*grid.add<PowerLoad>(4, power), same_ports(4));
    upstream = bus;
  }
  auto network = grid.network();
  Newton solver(network.get(), false);
  Sparse matrix = solver.compute_jacobian();
  Eigen::VectorXd const before(Eigen::Map<Eigen::VectorXd const>(matrix.valuePtr(), matrix.nonZeros()));
  shake(solver, 3);
  Sparse shaken = solver.compute_jacobian();
  std::vector<std::int32_t> varying;
  for (Eigen::Index p = 0; p < shaken.nonZeros(); ++p) {
    if (shaken.valuePtr()[p] != before[p]) varying.push_back(static_cast<std::int32_t>(p));
  }
  ASSERT_GT(varying.size(), 100u);
  // A third of the columns scaled down, so that their largest entries lie
  // below those of their rows (a column scale under 1, which a varying entry
  // can cross while staying below its row's).
  Eigen::VectorXd column_factor = Eigen::VectorXd::Ones(matrix.cols());
  for (Eigen::Index j = 1; j < matrix.cols(); j += 3) column_factor[j] = 0.1;
  matrix = matrix * column_factor.asDiagonal();
  shaken = shaken * column_factor.asDiagonal();

  BlockLU blocks;
  ASSERT_EQ(blocks.analyze(matrix, &varying), blocks::Refusal::none);
  ASSERT_TRUE(blocks.factorize(matrix));
  std::mt19937 generator(11);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::uniform_int_distribution<std::size_t> pick(0, varying.size() - 1);
  Eigen::VectorXd const b = random_vector(matrix.rows(), 2);
  int kept = 0;
  int redone = 0;
  for (int round = 0; round < 600; ++round) {
    double* values = matrix.valuePtr();
    switch (round % 4) {
      case 0:  // all of them a little
        for (auto const p : varying) values[p] *= 1.0 + 1e-3 * (uniform(generator) - 0.5);
        break;
      case 1:  // a few of them a lot (a row's or column's largest among them)
        for (int e = 0; e < 3; ++e) values[varying[pick(generator)]] *= 0.05 + 3.0 * uniform(generator);
        break;
      case 2:  // by exact powers of two, onto and off the scales' edges
        for (int e = 0; e < 3; ++e) values[varying[pick(generator)]] *= uniform(generator) < 0.5 ? 0.5 : 2.0;
        break;
      default:  // back to the Jacobian's own values, one of them zero
        for (auto const p : varying) values[p] = shaken.valuePtr()[p];
        values[varying[pick(generator)]] = 0.0;
        break;
    }
    ASSERT_TRUE(blocks.refactorize(matrix)) << "round " << round;
    (blocks.refactorized_blocks() < blocks.block_count() ? kept : redone) += 1;
    BlockLU fresh;
    ASSERT_EQ(fresh.analyze(matrix, &varying), blocks::Refusal::none);
    ASSERT_TRUE(fresh.factorize(matrix));
    ASSERT_EQ(fresh.block_count(), blocks.block_count());
    for (std::int32_t k = 0; k < blocks.block_count(); ++k) {
      ASSERT_EQ(blocks.block_trust(k), fresh.block_trust(k)) << "round " << round << ", block " << k;
    }
    Eigen::VectorXd refactorised_solution = b;
    blocks.solve(refactorised_solution);
    Eigen::VectorXd full_solution = b;
    fresh.solve(full_solution);
    ASSERT_EQ(refactorised_solution, full_solution) << "round " << round;
  }
  // Both ways were taken: scales kept (only the varying blocks redone) and new.
  EXPECT_GT(kept, 100);
  EXPECT_GT(redone, 100);
}

TEST(BlockLU, ADebugBuildChecksThatARefactorisationEqualsAFullFactorisation) {
  // A chain of three variables whose last diagonal entry varies: a
  // refactorisation redoes only the last block. Changing a constant entry and
  // only refactorising breaks the invariant, which a debug build stops at.
  Eigen::SparseMatrix<double> matrix(3, 3);
  std::vector<Eigen::Triplet<double>> const entries = {{0, 0, 4.0}, {1, 0, 1.0}, {0, 1, 1.0}, {1, 1, 4.0},
                                                       {2, 1, 1.0}, {1, 2, 1.0}, {2, 2, 4.0}};
  matrix.setFromTriplets(entries.begin(), entries.end());
  matrix.makeCompressed();
  std::vector<std::int32_t> const varying = {position_in(matrix, 2, 2)};
  BlockLU blocks;
  ASSERT_EQ(blocks.analyze(matrix, &varying), blocks::Refusal::none);
  ASSERT_TRUE(blocks.factorize(matrix));
  matrix.coeffRef(2, 2) = 5.0;
  ASSERT_TRUE(blocks.refactorize(matrix));  // as it should be used
  EXPECT_LT(blocks.refactorized_blocks(), blocks.block_count());
  matrix.coeffRef(0, 0) = 3.0;
  EXPECT_DEBUG_DEATH(blocks.refactorize(matrix), "refactorisation must give the factors of a full factorisation");
}

TEST(BlockLU, ChoosesPivotsByTheirScaledSize) {
  // Dense blocks D = R A C, A random, R and C scaling rows and columns by
  // 2^-30 to 2^30 (units: a nano-ohm cable's admittances beside the unit
  // entries of a switch). Pivots chosen by their unscaled size pick entries
  // that the scales inflate, and the error lands in the variables that they
  // shrink. A trusted block must solve like an equilibrated solve: in the
  // variables of the equilibrated block (x times the largest entry of its
  // column, after the rows are scaled to a largest entry of 1), within 100
  // rounding units of the largest of them, against the exact solution in
  // long double. (Scaled pivots stay within 25 units here; pivots chosen by
  // their unscaled size err by up to 800 in 4 of the 966 trusted blocks.)
  int const n = 4;
  int trusted = 0;
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    Eigen::MatrixXd d(n, n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) d(i, j) = value(random);
      d(i, i) *= 1e-3;  // pivots off the diagonal are needed
    }
    for (int i = 0; i < n; ++i) d.row(i) *= std::ldexp(1.0, exponent(random));
    for (int j = 0; j < n; ++j) d.col(j) *= std::ldexp(1.0, exponent(random));
    Eigen::SparseMatrix<double> const matrix = d.sparseView();
    Eigen::VectorXd b(n);
    for (int i = 0; i < n; ++i) b[i] = value(random);
    BlockLU blocks;
    ASSERT_EQ(blocks.analyze(matrix), blocks::Refusal::none);
    ASSERT_EQ(blocks.block_count(), 1);
    if (!blocks.factorize(matrix) || !blocks.trusted()) continue;
    ++trusted;
    Eigen::VectorXd x = b;
    blocks.solve(x);
    Eigen::MatrixXd const rows_scaled = d.cwiseAbs().rowwise().maxCoeff().cwiseInverse().asDiagonal() * d;
    Eigen::VectorXd const column_size = rows_scaled.cwiseAbs().colwise().maxCoeff().transpose();
    using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
    Eigen::VectorXd const exact =
        LongMatrix(d.cast<long double>()).partialPivLu().solve(b.cast<long double>()).cast<double>();
    double const size = exact.cwiseProduct(column_size).cwiseAbs().maxCoeff();
    EXPECT_LE((x - exact).cwiseProduct(column_size).cwiseAbs().maxCoeff(), 2e-14 * size) << seed;
  }
  EXPECT_GE(trusted, 900);
}
