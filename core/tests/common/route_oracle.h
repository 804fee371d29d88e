// Route oracle: a computation with several routes (refit, Gram, n-space,
// ...) must give the primal route's result on every shape. A table lists the
// shapes and, for each, the routes that must agree there; the harness runs the
// primal route once per shape and holds every listed route against it. Each
// run also says which route did the work, as the computation shows it (the
// block it built, the work it chose), so a route that quietly falls through
// to the primal work fails here instead of agreeing with it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "routes.h"

namespace zarnet_test {

// A route's name for traces and failures; a value outside Route by its code.
inline std::string route_name(zarnet::Route r) {
  switch (r) {
    case zarnet::Route::NoRefit:
      return "NoRefit";
    case zarnet::Route::Primal:
      return "Primal";
    case zarnet::Route::Nspace:
      return "Nspace";
    case zarnet::Route::GramP:
      return "GramP";
    case zarnet::Route::Dual:
      return "Dual";
  }
  return "Route(" + std::to_string(static_cast<int>(r)) + ")";
}

// One row of a route table: a shape and the routes held against the primal
// route on it.
template <class Shape, class Route>
struct RouteCase {
  Shape shape;
  std::vector<Route> routes;
};

// What one run returns: the route that did the work and its result.
template <class Route, class Result>
struct Ran {
  Route taken;
  Result value;
};
template <class Route, class Result>
Ran(Route, Result) -> Ran<Route, Result>;

// The route whose work `work_of(route)` is, among the routes with a work of
// their own (Primal, Nspace, GramP), for a test that picks its work through
// RefitRoutes: work_of(r) returns the work of route r. Two of those routes
// sharing one work is itself a failure (one of them runs another's work); the
// first of them in that order is then the route taken.
template <class WorkOf>
zarnet::Route refit_work_taken(WorkOf&& work_of, zarnet::Route route) {
  using zarnet::Route;
  const auto work = work_of(route);
  std::optional<Route> taken;
  for (const Route base : {Route::Primal, Route::Nspace, Route::GramP}) {
    if (work_of(base) != work) continue;
    if (taken) {
      ADD_FAILURE() << "routes " << route_name(*taken) << " and " << route_name(base) << " share one work";
    } else {
      taken = base;
    }
  }
  if (!taken) {
    ADD_FAILURE() << "route " << route_name(route) << " runs no route's work";
    return route;
  }
  return *taken;
}

// For every case: ctx = prepare(shape) once, want = run(ctx, primal), then
// check_primal(shape, ctx, want.value) and, for each listed route r,
// got = run(ctx, r) and compare(shape, r, want.value, got.value). run returns
// a Ran whose `taken` must be the route asked for (the primal run's too);
// route_name(route), found by overload or argument-dependent lookup, names
// routes in traces and failures, beside the case index.
template <class Shape, class Route, class Prepare, class Run, class Compare, class CheckPrimal>
void check_routes_against_primal(Route primal, const std::vector<RouteCase<Shape, Route>>& cases, Prepare&& prepare,
                                 Run&& run, Compare&& compare, CheckPrimal&& check_primal) {
  const auto ran_as_asked = [&](Route asked, Route taken) {
    if (taken != asked) ADD_FAILURE() << "route " << route_name(asked) << " ran as " << route_name(taken);
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RouteCase<Shape, Route>& c = cases[i];
    SCOPED_TRACE("route case " + std::to_string(i));
    auto ctx = prepare(c.shape);
    const auto want = [&] {
      SCOPED_TRACE("route " + route_name(primal) + " (primal)");
      auto ran = run(ctx, primal);
      ran_as_asked(primal, ran.taken);
      check_primal(c.shape, ctx, ran.value);
      return ran;
    }();
    for (const Route r : c.routes) {
      SCOPED_TRACE("route " + route_name(r));
      const auto got = run(ctx, r);
      ran_as_asked(r, got.taken);
      compare(c.shape, r, want.value, got.value);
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
