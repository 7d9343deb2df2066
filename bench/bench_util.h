// Small helpers shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "lib/bridge.h"

namespace orvanta::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One call through the command table, waited for.
inline Reply call(const CommandTable& table, const std::string& cmd, const json& args) {
  auto p = std::make_shared<std::promise<Reply>>();
  auto f = p->get_future();
  table.dispatch(cmd, args, [p](Reply r) { p->set_value(std::move(r)); });
  return f.get();
}

}  // namespace orvanta::bench
