// One logger for the kit and one channel for text meant for the user. From Python both
// are bridged (logging module, sys.stdout) so notebooks and pytest capture them.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vexakit::log {

enum class Level { debug = 10, info = 20, warning = 30, error = 40 };
using Sink = std::function<void(Level, std::string_view)>;

// Replaces where records go; an empty sink restores the default (spdlog on stderr).
void set_sink(Sink sink);
void write(Level level, std::string_view message);

template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) {
  write(Level::debug, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  write(Level::info, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warning(fmt::format_string<A...> f, A&&... a) {
  write(Level::warning, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
  write(Level::error, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace vexakit::log

namespace vexakit::out {

// Text for the user's terminal (listings, verdicts, tool output echoed line by line).
using Sink = std::function<void(std::string_view)>;
void set_sink(Sink sink);
// Writes `text` as it is; `println` adds "\n".
void print(std::string_view text);
inline void println(std::string_view line) { print(std::string(line) + "\n"); }

}  // namespace vexakit::out
