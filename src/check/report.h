#pragma once
// How a stage of a check run hands on what it finds. A run chooses its route as soon as no route
// still under test can change the choice, so a stage hands on each route's verdict the moment it
// is in, and its whole result once the last target has answered.
#include <string>
#include <utility>

#include "check/state.h"

namespace vesk {

// On its own (no run around it), a stage's results simply go into the live check state.
class StageReport {
 public:
  virtual ~StageReport() = default;
  // A route's verdict; targets that cannot change it may still be under way.
  virtual void verdict(ResultPtr result) { addResult(std::move(result)); }
  // A route's whole result, after its verdict or for a route that failed before any test.
  virtual void result(ResultPtr result) { addResult(std::move(result)); }
  // The stage will give no further verdict.
  virtual void settled() {}
  // What the stage is doing (its own short words) and the fraction of it done.
  virtual void stage(const std::string& /*what*/, double /*fraction*/) {}
};

}  // namespace vesk
