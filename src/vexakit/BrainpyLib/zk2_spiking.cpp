/*
 * Derives the numbers of a run from the facts of a build and formats them as the run description
 * and the build log. run_parameters does the checking and arithmetic; the text functions only
 * format its result, and run_texts combines them into the two file contents. The debug argument
 * list is itself text inside the description, so it passes through json_string, which decodes and
 * escapes it. write_run_files then stores both texts.
 */
#include "vexakit/BrainpyLib/zk2_spiking.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::zk2 {

namespace {

// run_parameters multiplies neu_words by Base and tw_scaler into the time window, so int8 with
// Base 2 adds 32 words to the neuron block and stretches the window a hundredfold.
struct DtypeRow {
  std::string_view name;
  int64_t code;        // the run tool's number-format code
  int64_t neu_words;   // neuron-block words one parameter page adds
  int64_t tw_scaler;   // how much longer a synapse row takes in this format
};

constexpr std::array<DtypeRow, 4> kDtypes{{
    {"fp32", 0, 4, 1},
    {"fp16", 1, 8, 3},
    {"int16", 2, 8, 3},
    {"int8", 3, 16, 100},
}};

// Run mode -> synapse time window factor (mode 1 routes every row through neighbours).
constexpr std::array<int64_t, 4> kModeTwScaler{1, 10, 1, 1};

const DtypeRow& dtype_row(std::string_view dtype) {
  // The match is exact, including case, and the returned reference stays valid because the table
  // is static.
  for (const auto& row : kDtypes)
    if (row.name == dtype) return row;
  throw KeyError(std::string(dtype));
}

// Multiplies from left to right and throws at the first overflow, so a later factor of 0 does not
// rescue a product that has already left the range.
int64_t checked_product(std::initializer_list<int64_t> factors) {
  int64_t p = 1;
  for (int64_t f : factors)
    if (__builtin_mul_overflow(p, f, &p))
      throw OverflowError("the synapse time window does not fit 64 bits");
  return p;
}

// The window is at least 100 periods; a grid wider than the default mesh of 18 columns
// spans two chips, which the run tool is told by this offset.
constexpr int64_t kMinWindow = 100;
constexpr int64_t kDefaultMeshColumns = 18;
constexpr int64_t kWideGridOffset = 500000000;

}  // namespace

// For example, mode 1 with fp16, two tiles and a store window of 50 gives 50 x 3 x 10 x 2 = 3000
// periods.
RunParameters run_parameters(const BuildFacts& f) {
  // Mode 3 uses fixed block lengths of 128 and skips the Base check, but its Dtype must still be
  // in the table.
  const bool conductance = f.mode == 3;
  int64_t neu_len = 128, syn_len = 128;
  if (!conductance) {
    if (f.Base != 1 && f.Base != 2) throw KeyError(std::to_string(f.Base));
    neu_len = f.compiler_neu_len + f.Base * dtype_row(f.Dtype).neu_words;
    syn_len = f.compiler_syn_len;
  }
  const DtypeRow& dtype = dtype_row(f.Dtype);
  // Has to come before the product below, which uses the mode as an index into kModeTwScaler.
  if (f.mode < 0 || f.mode > 3) throw KeyError(std::to_string(f.mode));
  int64_t window = checked_product(
      {f.store_window, dtype.tw_scaler, kModeTwScaler[static_cast<size_t>(f.mode)], f.nTile});
  // A product of zero, from an empty store window for instance, is raised to the minimum as well.
  if (window <= kMinWindow) window = kMinWindow;
  // The offset goes on after the minimum has been applied: 19 columns and a product of 40 give 100
  // + 500000000 = 500000100, while 18 columns leave 100.
  if (f.nCol > kDefaultMeshColumns && __builtin_add_overflow(window, kWideGridOffset, &window))
    throw OverflowError("the synapse time window does not fit 64 bits");
  // Filled by position from values that are nearly all int64_t, so the order must follow the
  // declaration of RunParameters; a swapped pair would still compile. Base and Split count from 0
  // from here on.
  return {f.mode,  f.neuron_num, f.nRow,    f.nCol,    f.nTile,  f.Is_Y_First ? 1 : 0,
          dtype.code, f.Base - 1, f.Split - 1, window, neu_len, syn_len, f.router_group};
}

// The factor is the period in milliseconds, so the minimum window of 100 periods prints as
// 0.000125 ms.
std::string time_window_piece(int64_t syn_calcu_tw) {
  // One period is 1.25 ns.
  return "tw_in_ms: " + py_format_fixed(static_cast<double>(syn_calcu_tw) * 1.25e-06, 6) + " ms";
}

// The ten numbers from nRow to syn_calcu_len appear in the order config_json writes them; the mode
// is not among them.
std::string debug_command(std::string_view image_dir, const RunParameters& p) {
  return fmt::format("[\"{}\", -1, 3, -1, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, 10, 1, 1, 1, 0]",
                     image_dir, p.nRow, p.nCol, p.nTile, p.Is_Y_First, p.Dtype, p.Base, p.Split,
                     p.syn_calcu_tw, p.neu_calcu_len, p.syn_calcu_len);
}

namespace {

void append_u_escape(std::string& out, uint32_t unit) { out += fmt::format("\\u{:04x}", unit); }

// One code point of WTF-8 (UTF-8 that also carries lone surrogates) starting at text[i].
uint32_t next_code_point(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  // The caller guarantees i < text.size(). The index moves only when a whole character has been
  // accepted, so the messages can name its start.
  const uint8_t b0 = byte(i);
  int extra = 0;
  // The smallest code point that needs this sequence length; anything below it is an overlong form
  // and is refused further down.
  uint32_t cp = 0, minimum = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1Fu, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0Fu, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07u, minimum = 0x10000;
  } else {
    throw ValueError(fmt::format("byte 0x{:02x} at position {} does not start a character", b0, i));
  }
  // The last byte of the character sits at i + extra, so a three-byte character at position 4
  // needs a text of at least 7 bytes.
  if (i + static_cast<size_t>(extra) >= text.size())
    throw ValueError(fmt::format("the text ends inside the character at position {}", i));
  for (int k = 1; k <= extra; ++k) {
    const uint8_t b = byte(i + static_cast<size_t>(k));
    if ((b & 0xC0) != 0x80)
      throw ValueError(fmt::format("byte 0x{:02x} at position {} does not continue a character",
                                   b, i + static_cast<size_t>(k)));
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // The bytes C0 80 decode to 0, below the minimum 0x80, and are refused. Surrogates such as ED A0
  // 80 (U+D800) pass on purpose, since json_string can write them as a single escape.
  if (cp < minimum || cp > 0x10FFFF)
    throw ValueError(fmt::format("the character at position {} is not a valid code point", i));
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  // The loop has no increment because next_code_point advances i; each continue in the switch goes
  // straight on to the next character.
  for (size_t i = 0; i < text.size();) {
    const uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      // U+1F600 leaves v = 0xF600, whose upper bits give D83D and whose low ten bits give DE00.
      const uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out += '"';
  return out;
}

std::string config_json(const RunParameters& p, std::string_view debug) {
  const std::pair<std::string_view, int64_t> numbers[] = {
      {"mode", p.mode},         {"nNeuron", p.nNeuron},
      {"nRow", p.nRow},         {"nCol", p.nCol},
      {"nTile", p.nTile},       {"Is_Y_First", p.Is_Y_First},
      {"Dtype", p.Dtype},       {"Base", p.Base},
      {"Split", p.Split},       {"syn_calcu_tw", p.syn_calcu_tw},
      {"neu_calcu_len", p.neu_calcu_len}, {"syn_calcu_len", p.syn_calcu_len},
  };
  std::string out = "{\n";
  // Each number can end in a comma because the debug key always follows.
  for (const auto& [key, value] : numbers) out += fmt::format("    \"{}\": {},\n", key, value);
  if (p.Router_GroupNum != kDefaultRouterGroup)
    out += fmt::format("    \"Router_GroupNum\": {},\n", p.Router_GroupNum);
  out += "    \"debug\": " + json_string(debug) + "\n}";
  return out;
}

// The space is added even after a piece ending in a line break, so every later line of a log
// section starts with a blank.
std::string join_pieces(std::span<const std::string> pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ' ';
    out += pieces[i];
  }
  return out;
}

std::string hardware_log(const RunParameters& p) {
  // The configuration's own Base and Split, not the run tool's decremented codes.
  const std::string pieces[] = {
      "-----------Hardware Config-----------\n",
      fmt::format("Used tile num: {}, rows: {}, cols: {}\n", p.nTile, p.nRow, p.nCol),
      fmt::format("Base: {}, Split: {}\n", p.Base + 1, p.Split + 1),
      fmt::format("nNeuron: {}\n\n", p.nNeuron),
  };
  return join_pieces(pieces);
}

std::string time_log(std::span<const std::string> labels, std::span<const double> seconds) {
  // Checked first because the loop below uses one index for both spans.
  if (labels.size() != seconds.size())
    throw ValueError(fmt::format("{} stage labels for {} stage times", labels.size(), seconds.size()));
  std::vector<std::string> pieces{"-----------RunningTime-----------\n"};
  for (size_t i = 0; i < labels.size(); ++i)
    pieces.push_back(labels[i] + ": " + py_format_general(seconds[i], 2) + " s\n");
  pieces.emplace_back("\n");
  return join_pieces(pieces);
}

RunTexts run_texts(const RunParameters& p, std::string_view image_dir,
                   std::span<const std::string> labels, std::span<const double> seconds,
                   std::span<const std::string> store_log, std::span<const std::string> router_log) {
  RunTexts out;
  out.config_json = config_json(p, debug_command(image_dir, p));
  // The sections are appended without a separator, so an empty store or router log adds nothing.
  out.log_text = hardware_log(p) + time_log(labels, seconds) + join_pieces(store_log) +
                 join_pieces(router_log);
  return out;
}

void write_run_files(const std::filesystem::path& dir, std::string_view log_text,
                     std::string_view config_text) {
  // The log must go first: with the order reversed, an interruption between the two writes could
  // leave a directory that counts as finished but lacks its log.
  write_file_atomically(dir / "log.txt", log_text);
  write_file_atomically(dir / "config.json", config_text);
}

}  // namespace vexakit::zk2
