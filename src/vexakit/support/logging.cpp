/*
 * Routes log records and user text through two separate process-wide sinks, each replaceable at
 * run time. While a sink is empty, records go to spdlog on stderr and text to stdout.
 */
#include "vexakit/support/logging.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>

namespace vexakit::log {
namespace {

Sink& current_sink() {
  static Sink sink;
  return sink;
}

std::shared_ptr<spdlog::logger> default_logger() {
  static auto logger = [] {
    auto l = spdlog::get("vexakit");
    // spdlog throws when a name is registered twice, so an existing logger is reused.
    if (!l) l = spdlog::stderr_color_mt("vexakit");
    return l;
  }();
  return logger;
}

}  // namespace

void set_sink(Sink sink) { current_sink() = std::move(sink); }

void write(Level level, std::string_view message) {
  if (auto& sink = current_sink()) {
    sink(level, message);
    return;
  }
  auto lvl = level == Level::debug     ? spdlog::level::debug
             : level == Level::info    ? spdlog::level::info
             : level == Level::warning ? spdlog::level::warn
                                       : spdlog::level::err;
  // Passed as an argument, so braces in the message are not parsed as a format.
  default_logger()->log(lvl, "{}", message);
}

}  // namespace vexakit::log

namespace vexakit::out {
namespace {
Sink& current_sink() {
  static Sink sink;
  return sink;
}
}  // namespace

void set_sink(Sink sink) { current_sink() = std::move(sink); }

void print(std::string_view text) {
  if (auto& sink = current_sink()) {
    sink(text);
    return;
  }
  // Written by length, since a string_view need not end in a zero byte.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vexakit::out
