// Newton solvers: recording, iteration, stopping rule, failures, line search.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "elements/potential_ref.hpp"
#include "fixtures.hpp"
#include "solvers/newton.hpp"
#include "test_support.hpp"

namespace {

double const nan_value = std::numeric_limits<double>::quiet_NaN();

// r = A x - p with A = [[4, 1], [2, 3]]: solution A^-1 p = (3 p0 - p1, -2 p0 + 4 p1) / 10.
EquationElement::Equations linear_equations() {
  return [](auto const& x, auto const& p, auto& r) {
    r[0] = 4.0 * x[0] + x[1] - p[0];
    r[1] = 2.0 * x[0] + 3.0 * x[1] - p[1];
  };
}

struct LinearCase {
  EquationElement element{{0.0, 0.0}, {1.0, 2.0}, linear_equations()};
  ElectricalNetwork network{{&element}};
};

// The decimal count at the end of a "Number of tape operators: N" line.
std::size_t count(std::string const& line) {
  std::string const digits = line.substr(line.rfind(' ') + 1);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << line;
  return std::stoul(digits);
}

}  // namespace

TEST(NewtonSetUp, LogsTapeLinesWithAndWithoutOptimisation) {
  for (bool optimize : {false, true}) {
    LinearCase c;
    LogCapture log;
    Newton solver(&c.network, optimize);
    auto const lines = log.lines();
    ASSERT_EQ(lines.size(), optimize ? 4u : 2u);
    EXPECT_EQ(lines[0], "----- Tape evaluation -----");
    EXPECT_GT(count(lines[1]), 0u);
    if (!optimize) EXPECT_EQ(lines[1], "Number of tape operators: " + std::to_string(solver.library_tape().size_op()));
    EXPECT_GT(count(lines[1]), 0u);
    if (optimize) {
      EXPECT_EQ(lines[2], "----- Tape optimization -----");
      EXPECT_EQ(lines[3], "Number of tape operators: " + std::to_string(solver.library_tape().size_op()));
      EXPECT_LE(count(lines[3]), count(lines[1]));
    }
  }
}

TEST(NewtonSetUp, NothingIsLoggedAboveDebug) {
  LinearCase c;
  LogCapture log(spdlog::level::info);
  Newton solver(&c.network, true);
  EXPECT_TRUE(log.lines().empty());
}

TEST(NewtonSetUp, ResidualsAtConstructionAndInputs) {
  LinearCase c;
  c.element.unknowns[0].update(1.0);
  c.element.unknowns[1].update(-1.0);
  Newton solver(&c.network, false);
  EXPECT_EQ(solver.inputs, solver.variables);
  Eigen::VectorXd const y = solver.forward();
  // 4 - 1 - 1 = 2 and 2 - 3 - 2 = -3.
  EXPECT_DOUBLE_EQ(y[0], 2.0);
  EXPECT_DOUBLE_EQ(y[1], -3.0);
  double out[2];
  solver.get_residuals(out);
  EXPECT_DOUBLE_EQ(out[0], 2.0);
  EXPECT_DOUBLE_EQ(out[1], -3.0);
}

TEST(NewtonSetUp, NetworkWithoutUnknownsIsRefused) {
  PotentialRef ref;
  ElectricalNetwork network({&ref});
  EXPECT_THROW(Newton(&network, false), std::runtime_error);
}

TEST(NewtonSetUp, ThrowingElementAbortsTheRecording) {
  EquationElement bad({1.0}, {}, [](auto const&, auto const&, auto&) { throw std::runtime_error("boom"); });
  ElectricalNetwork bad_network({&bad});
  EXPECT_THROW(Newton(&bad_network, false), std::runtime_error);
  // A new recording on the same thread must work.
  LinearCase c;
  Newton solver(&c.network, false);
  auto const [iterations, error] = solver.solve_load_flow(10, 1e-12);
  EXPECT_EQ(iterations, 1);
  EXPECT_NEAR(solver.variables[0], 0.1, 1e-12);
}

TEST(NewtonIteration, LinearNetworkConvergesInOneStepThenZero) {
  LinearCase c;
  Newton solver(&c.network, false);
  auto [iterations, error] = solver.solve_load_flow(50, 1e-10);
  EXPECT_EQ(iterations, 1);
  EXPECT_LE(error, 1e-10);
  EXPECT_NEAR(solver.variables[0], 0.1, 1e-12);
  EXPECT_NEAR(solver.variables[1], 0.6, 1e-12);
  EXPECT_NEAR(c.element.unknowns[0].value(), 0.1, 1e-12);

  LogCapture log;
  std::tie(iterations, error) = solver.solve_load_flow(50, 1e-10);
  EXPECT_EQ(iterations, 0);
  EXPECT_TRUE(log.lines().empty());  // converged start: no Jacobian, no pattern
}

TEST(NewtonIteration, ParameterUpdateReachesTheNextSolve) {
  LinearCase c;
  Newton solver(&c.network, false);
  solver.solve_load_flow(50, 1e-10);
  c.element.parameters[0].update(5.0);
  c.element.parameters[1].update(5.0);
  // The tape sees the new values only once a solve pushes them.
  double before[2];
  solver.get_residuals(before);
  EXPECT_NEAR(before[0], 0.0, 1e-12);
  auto const [iterations, error] = solver.solve_load_flow(50, 1e-10);
  EXPECT_EQ(iterations, 1);
  EXPECT_NEAR(solver.variables[0], 1.0, 1e-12);
  EXPECT_NEAR(solver.variables[1], 1.0, 1e-12);
}

TEST(NewtonIteration, StoppingRule) {
  // Start residual: |A*0 - p| max = 2.
  struct Case {
    int max_iterations;
    double tolerance;
    int expected_iterations;
  };
  for (auto const& test :
       {Case{0, 1e-9, 0}, Case{-3, 1e-9, 0}, Case{10, 2.0, 0}, Case{3, -1.0, 3}, Case{10, 1e-9, 1}}) {
    LinearCase c;
    Newton solver(&c.network, false);
    auto const [iterations, error] = solver.solve_load_flow(test.max_iterations, test.tolerance);
    EXPECT_EQ(iterations, test.expected_iterations) << test.max_iterations << " " << test.tolerance;
    if (test.expected_iterations == 0) EXPECT_DOUBLE_EQ(error, 2.0);
  }
}

TEST(NewtonIteration, NanResidualKeepsLoopingAndIsReported) {
  // A NaN parameter gives a NaN residual with a finite Jacobian.
  EquationElement element({0.0}, {nan_value}, [](auto const& x, auto const& p, auto& r) { r[0] = x[0] - p[0]; });
  ElectricalNetwork network({&element});
  Newton solver(&network, false);
  auto const [iterations, error] = solver.solve_load_flow(3, 1e-6);
  EXPECT_EQ(iterations, 3);
  EXPECT_TRUE(std::isnan(error));
}

TEST(NewtonIteration, FailureMessagesCarryTheIteration) {
  {  // sqrt at 0: infinite derivative at the start
    EquationElement element({0.0}, {1.0}, [](auto const& x, auto const& p, auto& r) { r[0] = sqrt(x[0]) - p[0]; });
    ElectricalNetwork network({&element});
    Newton solver(&network, false);
    EXPECT_EQ(message_of([&] { solver.solve_load_flow(10, 1e-9); }), "1 NaN value encountered at iteration 0. ");
  }
  {  // sqrt(x) = 1 from x = 4: the first step lands on x = 0 exactly.
    EquationElement element({4.0}, {1.0}, [](auto const& x, auto const& p, auto& r) { r[0] = sqrt(x[0]) - p[0]; });
    ElectricalNetwork network({&element});
    Newton solver(&network, false);
    EXPECT_EQ(message_of([&] { solver.solve_load_flow(10, 1e-9); }), "1 NaN value encountered at iteration 1. ");
    EXPECT_DOUBLE_EQ(solver.variables[0], 0.0);  // the applied step stays
  }
  {  // x1 enters no equation: empty column
    EquationElement element({1.0, 1.0}, {2.0}, [](auto const& x, auto const& p, auto& r) {
      r[0] = x[0] - p[0];
      r[1] = 2.0 * x[0];
    });
    ElectricalNetwork network({&element});
    Newton solver(&network, false);
    EXPECT_EQ(message_of([&] { solver.solve_load_flow(10, 1e-9); }),
              "1 Decomposition failed, singular matrix at iteration 0. ");
  }
}

// A failure at the first iteration leaves the solver usable: from a better
// start the same solver converges, and fails the same way again from the
// bad start.
TEST(NewtonIteration, SameSolverRecoversAfterAFailureAtTheFirstIteration) {
  struct Case {
    std::vector<double> start;
    std::vector<double> good_start;
    std::vector<double> parameters;
    EquationElement::Equations equations;
    std::string message;
    std::vector<double> solution;
  };
  std::vector<Case> const cases = {
      // sqrt(x) = 1 from x = 0: infinite derivative.
      {{0.0},
       {2.0},
       {1.0},
       [](auto const& x, auto const& p, auto& r) { r[0] = sqrt(x[0]) - p[0]; },
       "1 NaN value encountered at iteration 0. ",
       {1.0}},
      // x0 x1 = 6, x0 + x1 = 5 from (0, 0): the Jacobian [[0, 0], [1, 1]] is singular.
      {{0.0, 0.0},
       {1.0, 4.0},
       {6.0, 5.0},
       [](auto const& x, auto const& p, auto& r) {
         r[0] = x[0] * x[1] - p[0];
         r[1] = x[0] + x[1] - p[1];
       },
       "1 Decomposition failed, singular matrix at iteration 0. ",
       {2.0, 3.0}},
  };
  for (Case const& c : cases) {
    for (int kind = 0; kind < 2; ++kind) {
      SCOPED_TRACE(c.message + (kind == 0 ? "Newton" : "NewtonGoldstein"));
      EquationElement element(c.start, c.parameters, c.equations);
      ElectricalNetwork network({&element});
      std::unique_ptr<AbstractNewton> solver;
      if (kind == 0) {
        solver = std::make_unique<Newton>(&network, false);
      } else {
        solver = std::make_unique<NewtonGoldstein>(&network, false, 0.1, 0.9);
      }
      EXPECT_EQ(message_of([&] { solver->solve_load_flow(20, 1e-12); }), c.message);
      solver->set_variables(c.good_start.data());
      auto const [iterations, error] = solver->solve_load_flow(30, 1e-12);
      EXPECT_LE(error, 1e-12);
      EXPECT_GT(iterations, 0);
      for (std::size_t k = 0; k < c.solution.size(); ++k) {
        EXPECT_NEAR(solver->variables[static_cast<Eigen::Index>(k)], c.solution[k], 1e-10);
        EXPECT_NEAR(element.unknowns[k].value(), c.solution[k], 1e-10);
      }
      // A second failure after the pattern exists is reported the same way.
      solver->set_variables(c.start.data());
      EXPECT_EQ(message_of([&] { solver->solve_load_flow(20, 1e-12); }), c.message);
    }
  }
}

// Two solvers alive over one network: the later one holds the links, so
// updates reach it alone; each solves its own tape with its own vectors;
// destroying either leaves the other working and the network readable.
TEST(NewtonTwoSolvers, TheLaterSolverHoldsTheLinks) {
  for (bool later_goes_first : {true, false}) {
    SCOPED_TRACE(later_goes_first);
    LinearCase c;  // p = (1, 2): x = (0.1, 0.6)
    auto earlier = std::make_unique<Newton>(&c.network, false);
    auto later = std::make_unique<NewtonGoldstein>(&c.network, true, 0.1, 0.9);
    EXPECT_EQ(c.element.unknowns[0].pointer(), later->variables.data());
    EXPECT_EQ(c.element.parameters[1].pointer(), later->parameters.data() + 1);

    c.element.parameters[0].update(5.0);
    c.element.parameters[1].update(5.0);  // x = (1, 1)
    EXPECT_EQ(later->parameters, Eigen::Vector2d(5.0, 5.0));
    EXPECT_EQ(earlier->parameters, Eigen::Vector2d(1.0, 2.0));

    auto [iterations, error] = earlier->solve_load_flow(10, 1e-12);
    EXPECT_EQ(iterations, 1);
    EXPECT_NEAR(earlier->variables[0], 0.1, 1e-12);
    EXPECT_NEAR(earlier->variables[1], 0.6, 1e-12);
    EXPECT_EQ(c.element.unknowns[0].value(), 0.0);  // read from the later solver, not yet solved

    std::tie(iterations, error) = later->solve_load_flow(10, 1e-12);
    EXPECT_LE(error, 1e-12);
    EXPECT_NEAR(c.element.unknowns[0].value(), 1.0, 1e-12);
    EXPECT_NEAR(c.element.unknowns[1].value(), 1.0, 1e-12);
    EXPECT_NEAR(earlier->variables[0], 0.1, 1e-12);

    if (later_goes_first) {
      later.reset();
      EXPECT_FALSE(c.element.unknowns[0].linked());
      EXPECT_NEAR(c.element.unknowns[0].value(), 1.0, 1e-12);
      c.element.parameters[0].update(1.0);  // stored only
      std::tie(iterations, error) = earlier->solve_load_flow(10, 1e-12);
      EXPECT_EQ(iterations, 0);
      EXPECT_NEAR(earlier->variables[1], 0.6, 1e-12);
      EXPECT_NEAR(c.element.unknowns[1].value(), 1.0, 1e-12);
      earlier.reset();
    } else {
      earlier.reset();
      EXPECT_EQ(c.element.unknowns[0].pointer(), later->variables.data());
      c.element.parameters[0].update(9.0);  // x = (2.2, 0.2)
      std::tie(iterations, error) = later->solve_load_flow(10, 1e-12);
      EXPECT_LE(error, 1e-12);
      EXPECT_NEAR(c.element.unknowns[0].value(), 2.2, 1e-12);
      EXPECT_NEAR(c.element.unknowns[1].value(), 0.2, 1e-12);
      later.reset();
    }
    EXPECT_FALSE(c.element.unknowns[0].linked());
    EXPECT_FALSE(c.element.parameters[0].linked());
    // A new solver starts from the values the elements keep.
    Newton next(&c.network, false);
    EXPECT_EQ(next.variables, next.inputs);
    auto const [next_iterations, next_error] = next.solve_load_flow(10, 1e-12);
    EXPECT_LE(next_error, 1e-12);
  }
}

TEST(NewtonIteration, NonLinearConverges) {
  // x0 x1 = p0, x0 + x1 = p1 with p = (6, 5): roots 2 and 3; from (1, 4) Newton goes to (2, 3).
  EquationElement element({1.0, 4.0}, {6.0, 5.0}, [](auto const& x, auto const& p, auto& r) {
    r[0] = x[0] * x[1] - p[0];
    r[1] = x[0] + x[1] - p[1];
  });
  ElectricalNetwork network({&element});
  for (int kind = 0; kind < 2; ++kind) {
    element.unknowns[0].update(1.0);
    element.unknowns[1].update(4.0);
    std::unique_ptr<AbstractNewton> solver;
    if (kind == 0) {
      solver = std::make_unique<Newton>(&network, true);
    } else {
      solver = std::make_unique<NewtonGoldstein>(&network, true, 0.1, 0.9);
    }
    auto const [iterations, error] = solver->solve_load_flow(30, 1e-12);
    EXPECT_GT(iterations, 1);
    EXPECT_LE(error, 1e-12);
    EXPECT_NEAR(solver->variables[0], 2.0, 1e-10);
    EXPECT_NEAR(solver->variables[1], 3.0, 1e-10);
  }
}

// On the linear fixture the Newton direction is exact: phi(t) = (1 - t)^2 phi(0), so the
// secant slope is q(t) = slope (1 - t/2), and a trial is accepted when
// 2 (1 - m2) <= t <= 2 (1 - m1); it is too long when t > 2 (1 - m1).
// (1, 2): every trial too long, 1, 1/2, ..., 1/512. (0.9, 0.1): nothing is ever accepted;
// lengths 1, 1/2, 1/4 (long), 1/8 (short), then bisection ending at the tenth, 0.201171875.
// (-1000, -999): every trial too short, 1, 2, ..., 512.
TEST(GoldsteinLineSearch, TrialSequences) {
  struct Case {
    double m1, m2;
    double t;  // accepted (or last) step length
  };
  for (auto const& test :
       {Case{0.1, 0.9, 1.0}, Case{0.6, 0.9, 0.5}, Case{1.0, 2.0, 1.0 / 512}, Case{0.9, 0.1, 0.201171875},
        Case{-1000.0, -999.0, 512.0}, Case{0.7, 0.9, 0.5}, Case{0.8, 0.9, 0.25}}) {
    LinearCase c;
    NewtonGoldstein solver(&c.network, false, test.m1, test.m2);
    auto const [iterations, error] = solver.solve_load_flow(1, -1.0);
    EXPECT_EQ(iterations, 1);
    // x = t * A^-1 p, residual (t - 1) p.
    EXPECT_NEAR(solver.variables[0], test.t * 0.1, 1e-12) << test.m1 << " " << test.m2;
    EXPECT_NEAR(solver.variables[1], test.t * 0.6, 1e-12) << test.m1 << " " << test.m2;
    EXPECT_NEAR(error, std::abs(test.t - 1.0) * 2.0, 1e-9);
  }
}

TEST(GoldsteinLineSearch, UpdateParamsChangesTheNextSteps) {
  LinearCase c;
  NewtonGoldstein solver(&c.network, false, 0.6, 0.9);
  solver.solve_load_flow(1, -1.0);
  EXPECT_NEAR(solver.variables[0], 0.05, 1e-12);  // half step
  solver.update_params(0.1, 0.9);
  EXPECT_DOUBLE_EQ(solver.m1, 0.1);
  auto const [iterations, error] = solver.solve_load_flow(5, 1e-12);
  EXPECT_EQ(iterations, 1);  // full step now accepted
  EXPECT_NEAR(solver.variables[0], 0.1, 1e-12);
}

TEST(GoldsteinLineSearch, NanTrialCountsAsTooShort) {
  // The residual is NaN above 0.5 and the root (x = 1) lies there, so every trial is NaN.
  EquationElement element({0.0}, {1.0}, [](auto const& x, auto const& p, auto& r) {
    r[0] = x[0] - p[0] + CppAD::CondExpGt(x[0], ADouble(0.5), ADouble(nan_value), ADouble(0.0));
  });
  ElectricalNetwork network({&element});
  NewtonGoldstein solver(&network, false, 0.1, 0.9);
  solver.solve_load_flow(1, -1.0);
  // Every trial lands above 0.5, so every one is NaN: lengths 1, 2, ..., 512.
  EXPECT_DOUBLE_EQ(solver.variables[0], 512.0);
}

#ifndef NDEBUG
// The library checks its own work only in builds without NDEBUG.
TEST(NewtonIteration, LibraryErrorsBecomeLogRecords) {
  EquationElement element({0.0}, {nan_value}, [](auto const& x, auto const& p, auto& r) { r[0] = x[0] - p[0]; });
  ElectricalNetwork network({&element});
  Newton solver(&network, false);
  LogCapture log(spdlog::level::err);
  auto const [iterations, error] = solver.solve_load_flow(1, 1e-6);
  EXPECT_EQ(iterations, 1);
  auto const lines = log.lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Error from a known source:");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error detected by false result for"), lines.end());
}
#endif

TEST(NewtonThreads, SolversOnSeveralThreadsAtOnce) {
  // Each thread records, solves and drops its own solvers over its own network.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int round = 0; round < 25; ++round) {
        double const p0 = 1.0 + 0.5 * t;
        EquationElement element({1.0, 4.0}, {p0 * 3.0, p0 + 3.0}, [](auto const& x, auto const& p, auto& r) {
          r[0] = x[0] * x[1] - p[0];
          r[1] = x[0] + x[1] - p[1];
        });
        ElectricalNetwork network({&element});
        NewtonGoldstein solver(&network, round % 2 == 0, 0.1, 0.9);
        solver.solve_load_flow(50, 1e-12);
        double jacobian[4];
        solver.get_jacobian(jacobian);
        // Roots p0 and 3: the solver may reach either ordering.
        double const low = std::min(solver.variables[0], solver.variables[1]);
        double const high = std::max(solver.variables[0], solver.variables[1]);
        if (std::abs(low - std::min(p0, 3.0)) > 1e-9 || std::abs(high - std::max(p0, 3.0)) > 1e-9) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}
