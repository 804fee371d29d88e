// The refitting routes' work: every route's work, and a code outside Route.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base.h"
#include "common/route_oracle.h"
#include "routes.h"

using namespace zarnet;
using zarnet_test::route_name;

namespace {

// Works told apart by value: of() returns the one of its work route.
constexpr RefitRoutes<int> kWorks{10, 20, 30};

}  // namespace

// Each case pairs a route with the route whose work it runs and the value kWorks.of must return.
// NoRefit and Dual both take Primal's work, so of() gives 10 for them, the same as for Primal.
TEST(RefitRoutes, EveryRouteRunsItsWorkRoutesWork) {
  struct Case {
    Route route, work;
    int of;
  };
  const Case cases[] = {
      {Route::NoRefit, Route::Primal, 10}, {Route::Primal, Route::Primal, 10}, {Route::Nspace, Route::Nspace, 20},
      {Route::GramP, Route::GramP, 30},    {Route::Dual, Route::Primal, 10},
  };
  for (const Case& c : cases) {
    const Route work = RefitRoutes<int>::work_route(c.route);
    EXPECT_EQ(work, c.work) << route_name(c.route) << " takes the work of " << route_name(work);
    EXPECT_EQ(kWorks.of(c.route), c.of) << route_name(c.route);
  }
  // The same mapping is checked at compile time as well, so work_route and of must be usable in
  // constant expressions.
  static_assert(RefitRoutes<int>::work_route(Route::Dual) == Route::Primal);
  static_assert(kWorks.of(Route::GramP) == 30);
}

// Codes 5, 7 and 255 name no route, so both calls must throw Panic. The message must contain
// "route code <n> " including the trailing space, so that code 5 is not matched by a message
// naming, say, 52.
TEST(RefitRoutes, CodeOutsideRoutePanicsNamingIt) {
  for (const int code : {5, 7, 255}) {
    const auto r = static_cast<Route>(code);
    EXPECT_THROW(RefitRoutes<int>::work_route(r), Panic) << code;
    try {
      (void)kWorks.of(r);
      ADD_FAILURE() << "code " << code << " ran a work";
    } catch (const Panic& e) {
      EXPECT_NE(e.message().find("route code " + std::to_string(code) + " "), std::string::npos) << e.message();
    }
  }
}
