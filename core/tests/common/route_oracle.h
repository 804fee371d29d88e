// Route oracle: a computation with several routes (refit, Gram, n-space,
// ...) must give the primal route's result on every shape. A table lists the
// shapes and, for each, the routes that must agree there; the harness runs the
// primal route once per shape and holds every listed route against it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zarnet_test {

// One row of a route table: a shape and the routes held against the primal
// route on it.
template <class Shape, class Route>
struct RouteCase {
  Shape shape;
  std::vector<Route> routes;
};

// For every case: ctx = prepare(shape) once, want = run(ctx, primal), then
// check_primal(shape, ctx, want) and, for each listed route r,
// compare(shape, r, want, run(ctx, r)). Failures carry the case index and the
// route's code.
template <class Shape, class Route, class Prepare, class Run, class Compare, class CheckPrimal>
void check_routes_against_primal(Route primal, const std::vector<RouteCase<Shape, Route>>& cases, Prepare&& prepare,
                                 Run&& run, Compare&& compare, CheckPrimal&& check_primal) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RouteCase<Shape, Route>& c = cases[i];
    SCOPED_TRACE("route case " + std::to_string(i));
    auto ctx = prepare(c.shape);
    const auto want = run(ctx, primal);
    check_primal(c.shape, ctx, want);
    for (const Route r : c.routes) {
      SCOPED_TRACE("route " + std::to_string(static_cast<int>(r)));
      compare(c.shape, r, want, run(ctx, r));
    }
  }
}

template <class Shape, class Route, class Prepare, class Run, class Compare>
void check_routes_against_primal(Route primal, const std::vector<RouteCase<Shape, Route>>& cases, Prepare&& prepare,
                                 Run&& run, Compare&& compare) {
  check_routes_against_primal(primal, cases, std::forward<Prepare>(prepare), std::forward<Run>(run),
                              std::forward<Compare>(compare), [](const auto&, const auto&, const auto&) {});
}

}  // namespace zarnet_test
