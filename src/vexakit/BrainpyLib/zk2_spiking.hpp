// The run description (config.json) and the build log (log.txt) of a zk2 build: the run
// parameters the chip's run tool needs, derived from what the build produced, and the
// two texts, written into the image directory with the run description last (a directory
// holding a config.json is a finished build).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "vexakit/support/chip_sheet.hpp"

namespace vexakit::zk2 {

// The neurons of a router group where a build's settings name no other: a description of
// such a build records no group size.
inline constexpr int64_t kDefaultRouterGroup = chip_sheet::kZk2.router_group_neurons;

// What a finished binary build hands to the run description.
struct BuildFacts {
  int64_t mode = 0;        // run mode 0..3
  int64_t neuron_num = 0;  // neurons of the network
  int64_t nRow = 0, nCol = 0, nTile = 0;  // the grid the run tool sees (halved in mode 2)
  bool Is_Y_First = true;
  std::string Dtype = "fp32";
  int64_t Base = 1, Split = 1;
  int64_t store_window = 0;        // the synapse store's syn_calcu_tw
  int64_t compiler_neu_len = 0;    // the point-neuron driver's block lengths; unread in mode 3
  int64_t compiler_syn_len = 0;
  int64_t router_group = kDefaultRouterGroup;  // neurons per router group
};

// The twelve numbers of config.json, in its key order, and the router group size, which
// config.json records after them only where it is not the default: the route tables of
// such a build are read right only with it.
struct RunParameters {
  int64_t mode, nNeuron, nRow, nCol, nTile, Is_Y_First, Dtype, Base, Split, syn_calcu_tw,
      neu_calcu_len, syn_calcu_len;
  int64_t Router_GroupNum = kDefaultRouterGroup;
};

// KeyError (with the Python text of the key) for a Base, Dtype or mode the tables do not
// hold; OverflowError when the time window leaves 64 bits.
RunParameters run_parameters(const BuildFacts& facts);

// "tw_in_ms: <window x 1.25e-06, six decimals> ms", the piece closing the store's log.
std::string time_window_piece(int64_t syn_calcu_tw);

// The run tool's argument list for a run started by hand (the `debug` key).
std::string debug_command(std::string_view image_dir, const RunParameters& p);

// A JSON string literal as Python's json module writes it with ensure_ascii: every
// character outside printable ASCII as a \u escape (surrogate pairs past U+FFFF).
// `text` is UTF-8 in which lone surrogates may stand (as Python encodes them with
// "surrogatepass"); ValueError for bytes that are not such a text.
std::string json_string(std::string_view text);

// config.json: the thirteen keys (and Router_GroupNum before `debug` where it is not the
// default) with an indent of four, no line end after "}".
std::string config_json(const RunParameters& p, std::string_view debug);

// The first two sections of log.txt, each list of pieces joined by single spaces.
std::string hardware_log(const RunParameters& p);
std::string time_log(std::span<const std::string> labels, std::span<const double> seconds);

// The pieces joined by single spaces.
std::string join_pieces(std::span<const std::string> pieces);

struct RunTexts {
  std::string config_json;
  std::string log_text;
};

// Both files of a build into the (absolute) image directory `image_dir`: the stage times
// under their labels, then the synapse store's and the router's log pieces.
RunTexts run_texts(const RunParameters& p, std::string_view image_dir,
                   std::span<const std::string> labels, std::span<const double> seconds,
                   std::span<const std::string> store_log, std::span<const std::string> router_log);

// Replaces log.txt and then config.json in `dir`, each whole.
void write_run_files(const std::filesystem::path& dir, std::string_view log_text,
                     std::string_view config_text);

}  // namespace vexakit::zk2
