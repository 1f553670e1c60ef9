// Newton's steps, as the linear solver gives them, against a dense LU with
// partial pivoting of the same Jacobian, on seeded families of physical
// networks that are hard for a factorisation without pivoting between blocks:
// closed switches in series with lines of 1e-6 to 1e-3 ohm and strong mutual
// coupling, transformers of every winding kind with tiny leakage impedances
// and large earthing admittances, nano-ohm cables beside switches, and random
// parameter updates between solves.
//
// The error of a step is measured against a solve of the same matrix in long
// double (64-bit significand). A step is wrong when its relative error
// exceeds both 1e-10 and 100 times that of the dense LU in double. Linear
// networks must converge in the iterations of a dense Newton.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "elements/admittance_load.hpp"
#include "elements/current_load.hpp"
#include "elements/switch.hpp"
#include "elements/three_phase_transformer.hpp"
#include "grid.hpp"
#include "solvers/newton.hpp"
#include "solvers/klu_solver.hpp"
#include "solvers/blocks/block_lu.hpp"

namespace {

using DenseMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
using LongVector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;

double uniform(std::mt19937& random, double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(random);
}
int pick(std::mt19937& random, int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

// An n x n series impedance: `self` on the diagonal, `coupling` x self off it.
std::vector<Complex> coupled_impedance(int n, Complex self, double coupling) {
  std::vector<Complex> z(static_cast<std::size_t>(n * n), coupling * self);
  for (int k = 0; k < n; ++k) z[static_cast<std::size_t>(k * (n + 1))] = self;
  return z;
}

SimplifiedLine* join(Grid& grid, Bus& from, Bus& to, std::vector<Complex> const& z, int n) {
  auto* line = grid.add<SimplifiedLine>(n, z.data());
  line->connect_side(from, same_ports(n), true);
  line->connect_side(to, same_ports(n), false);
  return line;
}

void close_switch(Grid& grid, Bus& from, Bus& to, int n) {
  auto* closed = grid.add<Switch>(n);
  closed->connect_side(from, same_ports(n), true);
  closed->connect_side(to, same_ports(n), false);
}

// A source of n conductors (the last the neutral, held at zero).
Bus* source(Grid& grid, int n) {
  auto const v = phase_voltages(230.0);
  auto* element = grid.add<VoltageSource>(n, v.data());
  Bus* bus = grid.bus(n, 230.0);
  bus->connect(*element, same_ports(n));
  bus->connect(*grid.add<PotentialRef>(), {{n - 1, 0}});
  return bus;
}

// Earths port `port` of `bus` through the admittance y.
void earth_through(Grid& grid, Bus& bus, int port, Complex y) {
  auto* ground = grid.add<Ground>();
  ground->connect(*grid.add<PotentialRef>(), {{0, 0}});
  auto* earthing = grid.add<AdmittanceLoad>(2, &y);
  bus.connect(*earthing, {{port, 0}});
  ground->connect(*earthing, {{0, 1}});
}

enum class LoadKind { admittance, current, power };

// A star load of the kind between the phases and the neutral of an n-conductor bus.
void load(Grid& grid, Bus& bus, int n, LoadKind kind, std::mt19937& random) {
  std::vector<Complex> values;
  for (int k = 0; k + 1 < n; ++k) {
    switch (kind) {
      case LoadKind::admittance:
        values.emplace_back(uniform(random, 0.01, 0.1), uniform(random, -0.02, 0.02));
        break;
      case LoadKind::current:
        values.emplace_back(uniform(random, 1.0, 20.0), uniform(random, -3.0, 3.0));
        break;
      case LoadKind::power:
        values.emplace_back(uniform(random, 500.0, 5000.0), uniform(random, -1000.0, 1000.0));
        break;
    }
  }
  Element* element = kind == LoadKind::admittance ? static_cast<Element*>(grid.add<AdmittanceLoad>(n, values.data()))
                     : kind == LoadKind::current  ? static_cast<Element*>(grid.add<CurrentLoad>(n, values.data()))
                                                  : static_cast<Element*>(grid.add<PowerLoad>(n, values.data()));
  bus.connect(*element, same_ports(n));
}

LoadKind any_load(std::mt19937& random) { return static_cast<LoadKind>(pick(random, 0, 2)); }

// The networks of one family, with whether each is linear (admittance loads only).
struct Built {
  std::unique_ptr<ElectricalNetwork> network;
  bool linear = true;
  std::vector<SimplifiedLine*> lines;  // what updates may change
  std::vector<int> conductors;         // of each line
};

// Source -> feeding line -> (closed switch -> line of 1e-6 to 1e-3 ohm) x m
// -> load; mutual coupling 0.1 to 0.9; the neutral earthed at the source only.
Built switches_in_series(Grid& grid, std::mt19937& random) {
  Built built;
  int const n = pick(random, 0, 1) == 0 ? 2 : 4;
  Bus* upstream = source(grid, n);
  double const coupling = uniform(random, 0.1, 0.9);
  Bus* bus = grid.bus(n, 230.0);
  auto const feeding = coupled_impedance(n, std::pow(10.0, uniform(random, -1.5, 0.5)) * Complex(1.0, 0.4), 0.3);
  built.lines.push_back(join(grid, *upstream, *bus, feeding, n));
  built.conductors.push_back(n);
  upstream = bus;
  for (int m = pick(random, 1, 3); m > 0; --m) {
    Bus* after = grid.bus(n, 230.0);
    close_switch(grid, *upstream, *after, n);
    Bus* end = grid.bus(n, 230.0);
    Complex const self = std::pow(10.0, uniform(random, -6.0, -3.0)) * Complex(uniform(random, 0.2, 1.0), uniform(random, 0.2, 1.0));
    built.lines.push_back(join(grid, *after, *end, coupled_impedance(n, self, coupling), n));
    built.conductors.push_back(n);
    upstream = end;
  }
  LoadKind const kind = any_load(random);
  load(grid, *upstream, n, kind, random);
  built.linear = kind == LoadKind::admittance;
  built.network = grid.network();
  return built;
}

struct Winding {
  char const* hv;
  char const* lv;
  int clock;
};
Winding const windings[] = {{"D", "y", 1}, {"D", "y", 11}, {"Y", "y", 0}, {"Y", "y", 6}, {"D", "z", 0},
                            {"Y", "z", 11}, {"Y", "d", 1},  {"Y", "d", 11}, {"D", "d", 0}, {"D", "d", 6}};

// Source -> line -> transformer (leakage 1e-7 to 1e-2 ohm; a star LV neutral
// earthed through 1 to 1e3 S) -> maybe a closed switch -> line -> load.
Built transformer_feeder(Grid& grid, std::mt19937& random) {
  Built built;
  Bus* hv_source = source(grid, 4);
  Bus* hv = grid.bus(4, 230.0);
  built.lines.push_back(join(grid, *hv_source, *hv, coupled_impedance(4, Complex(0.05, 0.02), 0.2), 4));
  built.conductors.push_back(4);
  // Star secondaries only: a delta one feeding the four-wire star load beyond
  // has no earth tie of its own to be fixed once by.
  Winding w = windings[pick(random, 0, 9)];
  while (w.lv[0] == 'd') w = windings[pick(random, 0, 9)];
  int const n_hv = w.hv[0] == 'D' ? 3 : 4;
  int const n_lv = w.lv[0] == 'd' ? 3 : 4;
  Complex const z2 = std::pow(10.0, uniform(random, -7.0, -2.0)) * Complex(uniform(random, 0.1, 1.0), 1.0);
  auto* transformer = grid.add<ThreePhaseTransformer>(n_hv, n_lv, w.hv, w.lv, z2, Complex(1e-6, -1e-5), 1.0, w.clock);
  transformer->connect_side(*hv, same_ports(n_hv), true);
  Bus* lv = grid.bus(4, 230.0);
  transformer->connect_side(*lv, same_ports(n_lv), false);
  if (n_lv == 4) {
    earth_through(grid, *lv, 3, std::pow(10.0, uniform(random, 0.0, 3.0)) * Complex(1.0, uniform(random, -0.2, 0.2)));
  }
  Bus* upstream = lv;
  if (pick(random, 0, 1) == 1) {
    Bus* after = grid.bus(4, 230.0);
    close_switch(grid, *upstream, *after, 4);
    upstream = after;
  }
  Bus* end = grid.bus(4, 230.0);
  Complex const self = std::pow(10.0, uniform(random, -6.0, -1.0)) * Complex(0.5, 0.3);
  built.lines.push_back(join(grid, *upstream, *end, coupled_impedance(4, self, uniform(random, 0.0, 0.9)), 4));
  built.conductors.push_back(4);
  LoadKind const kind = any_load(random);
  load(grid, *end, 4, kind, random);
  built.linear = kind == LoadKind::admittance;
  built.network = grid.network();
  return built;
}

// A four-wire feeder whose sections are, at random, ordinary lines, closed
// switches and cables of 1e-9 to 1e-7 ohm, with loads here and there.
Built cables_beside_switches(Grid& grid, std::mt19937& random) {
  Built built;
  Bus* upstream = source(grid, 4);
  bool linear = true;
  bool loaded = false;
  for (int s = pick(random, 3, 8); s > 0; --s) {
    Bus* bus = grid.bus(4, 230.0);
    double const roll = uniform(random, 0.0, 1.0);
    if (roll < 0.3) {
      close_switch(grid, *upstream, *bus, 4);
    } else {
      double const size = roll < 0.7 ? std::pow(10.0, uniform(random, -9.0, -7.0)) : std::pow(10.0, uniform(random, -2.0, 0.0));
      Complex const self = size * Complex(uniform(random, 0.2, 1.0), uniform(random, 0.1, 1.0));
      built.lines.push_back(join(grid, *upstream, *bus, coupled_impedance(4, self, uniform(random, 0.0, 0.8)), 4));
      built.conductors.push_back(4);
    }
    if (uniform(random, 0.0, 1.0) < 0.4 || s == 1) {
      LoadKind const kind = any_load(random);
      load(grid, *bus, 4, kind, random);
      linear = linear && kind == LoadKind::admittance;
      loaded = true;
    }
    upstream = bus;
  }
  built.linear = linear && loaded;
  built.network = grid.network();
  return built;
}

// A Newton solver that keeps its last step (variables - step rounds a step
// far below the variables away).
class RecordingNewton : public Newton {
 public:
  using Newton::Newton;
  void step(Eigen::VectorXd const& dx, Eigen::VectorXd& y) override {
    last_step = dx;
    Newton::step(dx, y);
  }
  Eigen::VectorXd last_step;
};

// The relative error of steps against the long-double solve.
double relative_error(Eigen::VectorXd const& step, LongVector const& exact) {
  long double const size = exact.cwiseAbs().maxCoeff();
  return static_cast<double>((step.cast<long double>() - exact).cwiseAbs().maxCoeff() / size);
}

struct Tally {
  int steps = 0;
  int wrong = 0;
  int first_steps = 0;
  int wrong_first = 0;  // among the first steps of a solve
  int linear = 0;
  int slow_linear = 0;
  double worst_ratio = 0.0;  // largest error against the dense LU's, over steps above 1e-10
};

// Takes Newton's steps one by one, comparing each with the dense LU's.
void compare_steps(RecordingNewton& solver, int iterations, std::string const& what, Tally& tally) {
  double const tolerance = 1e-8;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    // (A solve of no iteration gives the tape the parameters last updated.)
    if (solver.solve_load_flow(0, tolerance).second <= tolerance) return;
    Eigen::VectorXd const y = solver.forward();
    // The Jacobian the solver factorises (the tape's own differs in the last bits).
    Eigen::MatrixXd const jacobian(solver.compute_jacobian());
    LongVector const exact = LongMatrix(jacobian.cast<long double>()).partialPivLu().solve(y.cast<long double>());
    // Partial pivoting can be exact by luck on these matrices (the equal
    // potentials of a switch's ends come out equal) where complete pivoting
    // errs like any other stable LU: the dense error is the larger.
    double const dense_error = std::max(relative_error(jacobian.partialPivLu().solve(y), exact),
                                        relative_error(jacobian.fullPivLu().solve(y), exact));
    if (solver.solve_load_flow(1, tolerance).first != 1) return;
    double const error = relative_error(solver.last_step, exact);
    ++tally.steps;
    tally.first_steps += iteration == 0;
    if (error > 1e-10) tally.worst_ratio = std::max(tally.worst_ratio, error / dense_error);
    if (error > 1e-10 && error > 100.0 * dense_error) {
      ++tally.wrong;
      tally.wrong_first += iteration == 0;
      LinearSolver const& linear = solver.linear_solver();
      std::cout << "wrong: " << what << ", step " << iteration << ": error " << error << ", dense LU " << dense_error
                << ", method " << static_cast<int>(linear.method()) << ", reason " << static_cast<int>(linear.reason())
                << ", joins " << linear.joins() << ", growth " << linear.blocks().growth() << "\n";
    }
  }
}

// The iterations of Newton with dense solves of the solver's own residuals
// and Jacobian; -1 when it does not converge in 20.
int dense_newton_iterations(Built& built, double tolerance) {
  Newton solver(built.network.get(), false);
  for (int iteration = 0; iteration <= 20; ++iteration) {
    Eigen::VectorXd const y = solver.forward();
    if (y.cwiseAbs().maxCoeff() <= tolerance) return iteration;
    solver.variables -= Eigen::MatrixXd(solver.compute_jacobian()).partialPivLu().solve(y);
  }
  return -1;
}

// The largest residual at a linear network's solution, exact (in long
// double) and then rounded to double: lines of a micro-ohm turn the rounding
// of 230 V into residual currents of 1e-8 A. Against a tolerance not well
// above it, whether an iterate meets the tolerance is luck.
double rounded_solution_residual(Built& built) {
  Newton solver(built.network.get(), false);
  Eigen::VectorXd const y = solver.forward();
  Eigen::MatrixXd const jacobian(solver.compute_jacobian());
  LongVector const step = LongMatrix(jacobian.cast<long double>()).partialPivLu().solve(y.cast<long double>());
  solver.variables = (solver.variables.cast<long double>() - step).cast<double>();
  return solver.forward().cwiseAbs().maxCoeff();
}

// A fresh Newton: its steps, then, for a linear network, its iteration
// count to 1e-8 or to ten times the residual of the rounded solution.
void check_network(Built& built, std::string const& what, Tally& tally) {
  {
    RecordingNewton solver(built.network.get(), false);
    compare_steps(solver, 8, what, tally);
  }
  if (!built.linear) return;
  double const tolerance = std::max(1e-8, 10.0 * rounded_solution_residual(built));
  int const dense = dense_newton_iterations(built, tolerance);
  if (dense < 0) return;
  Newton solver(built.network.get(), false);
  auto const [iterations, error] = solver.solve_load_flow(20, tolerance);
  ++tally.linear;
  if (iterations > dense || !(error <= tolerance)) {
    ++tally.slow_linear;
    std::cout << "slow: " << what << ": a linear network took " << iterations << " iterations (residual " << error
                  << "), a dense Newton " << dense << "\n";
  }
}

void report(std::string const& family, Tally const& tally) {
  std::cout << family << ": " << tally.steps << " steps, " << tally.wrong << " wrong; first steps " << tally.first_steps
            << ", " << tally.wrong_first << " wrong (worst error "
            << tally.worst_ratio << " x the dense LU's); " << tally.linear << " linear networks, " << tally.slow_linear
            << " needing more iterations than a dense Newton\n";
}

using Family = Built (*)(Grid&, std::mt19937&);

void check_family(Family family, std::string const& name, unsigned seeds) {
  Tally tally;
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    std::mt19937 random(seed);
    Grid grid;
    Built built = family(grid, random);
    check_network(built, name + ", seed " + std::to_string(seed), tally);
  }
  report(name, tally);
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_EQ(tally.slow_linear, 0);
}

}  // namespace

namespace {

// Source -> 3 ohm line -> closed switch -> 32 micro-ohm line -> closed switch
// -> 32 micro-ohm line -> admittance load, two wires coupled at 0.3, the
// neutral earthed at the source only: after joins one block holds most of
// the section, ill-conditioned with multipliers of 1 to 3.
Built two_wire_feeder(Grid& grid) {
  Built built;
  Bus* upstream = source(grid, 2);
  Bus* bus = grid.bus(2, 230.0);
  join(grid, *upstream, *bus, coupled_impedance(2, Complex(3.0, 0.0), 0.3), 2);
  upstream = bus;
  for (int m = 0; m < 2; ++m) {
    Bus* after = grid.bus(2, 230.0);
    close_switch(grid, *upstream, *after, 2);
    Bus* end = grid.bus(2, 230.0);
    join(grid, *after, *end, coupled_impedance(2, Complex(1e-5, 3e-5), 0.3), 2);
    upstream = end;
  }
  Complex const y(0.01, 0.005);
  upstream->connect(*grid.add<AdmittanceLoad>(2, &y), same_ports(2));
  built.network = grid.network();
  return built;
}

// A Dyn1 transformer of about 1e-7 ohm leakage whose LV neutral is earthed
// through 1000 S, a closed switch beyond it, a line of 1.4e-4 ohm and an
// admittance load. Both networks had wrong steps before the conditioning term.
Built dyn1_with_earthed_neutral(Grid& grid) {
  Built built;
  Bus* hv_source = source(grid, 4);
  Bus* hv = grid.bus(4, 230.0);
  join(grid, *hv_source, *hv, coupled_impedance(4, Complex(0.05, 0.02), 0.2), 4);
  auto* transformer = grid.add<ThreePhaseTransformer>(3, 4, "D", "y", Complex(3e-8, 1e-7), Complex(1e-6, -1e-5), 1.0, 1);
  transformer->connect_side(*hv, same_ports(3), true);
  Bus* lv = grid.bus(4, 230.0);
  transformer->connect_side(*lv, same_ports(4), false);
  earth_through(grid, *lv, 3, Complex(1000.0, 0.0));
  Bus* after = grid.bus(4, 230.0);
  close_switch(grid, *lv, *after, 4);
  Bus* end = grid.bus(4, 230.0);
  join(grid, *after, *end, coupled_impedance(4, Complex(1e-4, 1e-4), 0.3), 4);
  Complex const y[3] = {Complex(1.0, 0.0), Complex(0.04, 0.01), Complex(0.06, -0.01)};
  end->connect(*grid.add<AdmittanceLoad>(4, y), same_ports(4));
  built.network = grid.network();
  return built;
}

}  // namespace

TEST(BlockNewtonSteps, LinearNetworksWhoseBlocksAreIllConditionedTakeOneStepOfADenseLu) {
  Built (*const builds[])(Grid&) = {&two_wire_feeder, &dyn1_with_earthed_neutral};
  for (int which = 0; which < 2; ++which) {
    Grid grid;
    Built built = builds[which](grid);
    Tally tally;
    check_network(built, which == 0 ? "two-wire feeder" : "Dyn1", tally);
    EXPECT_GE(tally.steps, 1);
    EXPECT_EQ(tally.wrong, 0);
    EXPECT_EQ(tally.linear, 1);
    EXPECT_EQ(tally.slow_linear, 0);
  }
}

TEST(BlockNewtonSteps, ClosedSwitchesInSeriesWithTinyCoupledLines) {
  check_family(&switches_in_series, "switches in series", 300);
}

TEST(BlockNewtonSteps, TransformersWithTinyLeakageAndLargeEarthingAdmittances) {
  check_family(&transformer_feeder, "transformers", 300);
}

TEST(BlockNewtonSteps, NanoOhmCablesBesideSwitches) {
  check_family(&cables_beside_switches, "nano-ohm cables beside switches", 300);
}

TEST(BlockNewtonSteps, RandomUpdatesBetweenSolves) {
  // One solver per network; between solves its lines get new impedances of
  // any size from 1e-9 to 1 ohm, which the steps of the next solve must see.
  Family const families[] = {&switches_in_series, &cables_beside_switches, &transformer_feeder};
  Tally tally;
  for (unsigned seed = 1; seed <= 150; ++seed) {
    std::mt19937 random(1000 + seed);
    Grid grid;
    Built built = families[seed % 3](grid, random);
    RecordingNewton solver(built.network.get(), false);
    std::string const what = "updates, seed " + std::to_string(seed);
    compare_steps(solver, 8, what, tally);
    for (int update = 0; update < 4; ++update) {
      for (std::size_t l = 0; l < built.lines.size(); ++l) {
        if (uniform(random, 0.0, 1.0) < 0.5) continue;
        Complex const self = std::pow(10.0, uniform(random, -9.0, 0.0)) * Complex(uniform(random, 0.1, 1.0), uniform(random, 0.1, 1.0));
        built.lines[l]->update_line_parameters(coupled_impedance(built.conductors[l], self, uniform(random, 0.0, 0.9)).data());
      }
      compare_steps(solver, 8, what + ", update " + std::to_string(update), tally);
    }
  }
  report("random updates", tally);
  EXPECT_EQ(tally.wrong, 0);
}

// Measured on these seeds (wrong steps of switches, transformers, cables,
// updates; linear networks slower than a dense Newton), and on ten times as
// many: none, none. Before the conditioning term and the scaled pivots, 161,
// 351, 94, 630 (12 of 157 slower; then, against 1e-8 whatever the rounded
// solution's residual). Without the conditioning term, 0, 61, 0, 6 (482
// and 149 on ten times the seeds): the blocks trusted as analysed, whose
// solutions are not refined, are what it guards. With pivots chosen by
// their unscaled size, none here and 2 on ten times the seeds: the blocks
// that need scaled pivots are mostly joined, and refined; they are tested
// on blocks of their own (test_block_lu.cpp), which fail with them.
