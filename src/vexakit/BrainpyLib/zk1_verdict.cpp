#include "vexakit/BrainpyLib/zk1_verdict.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vexakit/Mapping/zk1_synstore.hpp"
#include "vexakit/support/chip_sheet.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/npy.hpp"
#include "vexakit/support/scratch_dir.hpp"

namespace vexakit::zk1 {

namespace {

constexpr int64_t kLines = chip_sheet::kZk1.memory_lines;
constexpr int64_t kLineBytes = chip_sheet::kZk1.line_bytes();
// The chip adds a tile's offset to the count word of the tiles past the first; the
// smallest offset there is, the fp32 tile's neurons, tells such a count from a plain one.
constexpr int64_t kOffsetCounts = chip_sheet::kZk1.tile_npus * chip_sheet::kZk1.neurons_per_npu[0];
constexpr int64_t kInt8 = 3, kInt16 = 2, kFp32 = 0;

uint32_t word_at(std::string_view bytes, size_t at) {
  uint32_t w;
  std::memcpy(&w, bytes.data() + at, 4);
  return w;  // the dumps' words are little-endian, as this machine's
}

std::string dump_path(const std::string& upload_dir, int64_t step, std::string_view kind,
                      int64_t tile) {
  return upload_dir + "/step" + std::to_string(step) + "/" + std::string(kind) + "/" +
         std::string(kind) + "_" + std::to_string(tile) + ".bin";
}

std::string of_step(const std::string& path, int64_t step) {
  return "dump " + path + " of step " + std::to_string(step);
}

// The spikes of one tile's dump into `row` (the saved columns of the step): the count
// word, then as many neuron numbers as it gives, less the tile's offset it may carry; a
// tile's dump names at most the tile's neurons, and nothing past them is read.
void read_spikes(const std::string& path, int64_t step, int64_t offset, int64_t per_tile,
                 int64_t columns, int64_t tiles, std::string& buffer, std::vector<double>& row) {
  InputFile file(path);
  buffer.resize(4);
  const size_t head = file.read(buffer.data(), 4);
  if (head < 4)
    throw ValueError(of_step(path, step) + " has no count word (" + std::to_string(head) +
                     " bytes)");
  int64_t count = word_at(buffer, 0);
  if (count >= kOffsetCounts) count -= offset;
  count = std::max<int64_t>(count, 0);
  if (count > per_tile)
    throw ValueError(of_step(path, step) + " announces " + std::to_string(count) +
                     " spikes, more than the " + std::to_string(per_tile) +
                     " neurons of a tile");
  buffer.resize(static_cast<size_t>(4 * count));
  const size_t got = file.read(buffer.data(), buffer.size());
  if (got < buffer.size())
    throw ValueError(of_step(path, step) + " announces " + std::to_string(count) +
                     " spikes but holds " + std::to_string(got / 4));
  uint32_t highest = 0;
  for (int64_t i = 0; i < count; ++i) highest = std::max(highest, word_at(buffer, 4 * i));
  if (count && highest >= columns)
    throw IndexError(of_step(path, step) + " names neuron " + std::to_string(highest) +
                     ", beyond the " + std::to_string(columns) + " neurons of " +
                     std::to_string(tiles) + " tile(s)");
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t neuron = word_at(buffer, 4 * i);
    if (neuron < row.size()) row[neuron] = 1.0;
  }
}

// V (and u, fp32) of one tile's memory lines, the tile's neurons in order.
void read_values(std::string_view lines, int64_t dtype, int64_t per_tile, double* v,
                 double* u) {
  if (dtype == kFp32) {
    for (int64_t j = 0; j < per_tile; ++j) {
      const size_t line = static_cast<size_t>(j * kLineBytes);
      float value, state;
      std::memcpy(&value, lines.data() + line + 4 * kRowV, 4);
      std::memcpy(&state, lines.data() + line + 4 * row_state_word(0), 4);
      v[j] = value;
      u[j] = state;
    }
    return;
  }
  // int8: a row's neurons a line (zk1.row_neurons), four a lane V word.
  constexpr int64_t kInt8Row = chip_sheet::kZk1.row_neurons_of(kInt8);
  for (int64_t j = 0; j < per_tile; ++j) {
    const size_t line = static_cast<size_t>((j / kInt8Row) * kLineBytes);
    const int64_t lane = j % kInt8Row;
    const size_t at = line + 4 * static_cast<size_t>(kLaneVWords[lane / 4]) + lane % 4;
    v[j] = static_cast<int8_t>(lines[at]);
  }
}

// The shape of the result arrays: the columns of a step's dumps (every tile's neurons),
// the columns the files keep, and their rows (step 0, then every step).
struct ResultShape {
  int64_t columns = 0, keep = 0, rows = 0;
};

// The request checked against the dumps' layout, and the shape of its results.
ResultShape checked_shape(const DumpGeometry& g, const DumpRequest& r) {
  if (r.steps < 0) throw ValueError("nStep must be 0 or more, not " + std::to_string(r.steps));
  if (g.tiles < 0) throw ValueError("tile count must be 0 or more, not " + std::to_string(g.tiles));
  if (g.neurons_per_tile < 1)
    throw ValueError("neurons per tile must be 1 or more, not " +
                     std::to_string(g.neurons_per_tile));
  if (g.dtype != kFp32 && g.dtype != kInt16 && g.dtype != kInt8)
    throw ValueError("Dtype " + std::to_string(g.dtype) + " has no zk1 dump layout");
  if (r.v_dump && g.dtype == kInt16)
    throw NotImplementedError("V of int16 (Dtype 2) dumps cannot be decoded: no layout of "
                              "their weight-check lines is known; decode spikes alone with "
                              "v_dump=False");
  if (r.v_dump && g.neurons_per_tile > kLines * chip_sheet::kZk1.row_neurons_of(g.dtype))
    throw ValueError("a tile of " + std::to_string(g.neurons_per_tile) +
                     " neurons is past its memory lines");
  ResultShape s;
  if (__builtin_mul_overflow(g.tiles, g.neurons_per_tile, &s.columns) ||
      s.columns > (int64_t{1} << 46))
    throw ValueError("result arrays are too large to hold");
  s.keep = std::clamp<int64_t>(r.saved_columns, 0, s.columns);
  s.rows = r.steps + 1;
  int64_t cells = 0;
  if (__builtin_mul_overflow(s.rows, s.keep, &cells) || cells > (int64_t{1} << 46))
    throw ValueError("result arrays are too large to hold");
  return s;
}

// A weight-check dump's bytes of its layout into `buffer`, refused where it holds fewer.
void read_weight_dump(const std::string& path, int64_t step, std::string& buffer) {
  const size_t weight_bytes = static_cast<size_t>(kLines * kLineBytes);
  read_file_prefix(path, buffer, weight_bytes);
  if (buffer.size() < weight_bytes)
    throw ValueError(of_step(path, step) + " has " + std::to_string(buffer.size()) +
                     " bytes, fewer than the " + std::to_string(weight_bytes) +
                     " of its layout");
}

// The result files hw_s.npy, then hw_v.npy and hw_u.npy, those the request asks for: float64
// arrays [rows, keep], written span by span where the dumps give values.
class ResultFiles {
 public:
  ResultFiles(const DumpRequest& r, const ResultShape& shape)
      : upload_dir_(r.upload_dir), shape_(shape) {
    if (r.spike_dump) outputs_.push_back({"hw_s.npy", {}});
    if (r.v_dump) {
      outputs_.push_back({"hw_v.npy", {}});
      outputs_.push_back({"hw_u.npy", {}});
    }
    append_npy_header_f64(header_, static_cast<size_t>(shape.rows),
                          static_cast<size_t>(shape.keep));
  }

  bool empty() const { return outputs_.empty(); }

  // The files' temporaries carry the kit's mark in a scratch directory of this check's, so
  // that a check killed here leaves nothing that blocks the next run. They are begun once
  // the first dump is read (a missing result directory is not made).
  void open() {
    for (Output& o : outputs_) {
      if (o.file) continue;
      if (!scratch_) scratch_.emplace(upload_dir_);
      o.file = std::make_unique<AtomicFile>(upload_dir_ + "/" + o.name, scratch_->path());
      o.file->write_at(0, header_);
    }
  }

  // Columns [column, column + count) of row `step` of file `output`, as far as the file
  // keeps them.
  void put(size_t output, int64_t step, int64_t column, const double* values, int64_t count) {
    count = std::min(count, shape_.keep - column);
    if (count <= 0) return;
    const uint64_t cell = static_cast<uint64_t>(step) * static_cast<uint64_t>(shape_.keep) +
                          static_cast<uint64_t>(column);
    const uint64_t at = header_.size() + cell * sizeof(double);
    outputs_[output].file->write_at(
        at, std::string_view(reinterpret_cast<const char*>(values),
                             static_cast<size_t>(count) * sizeof(double)));
  }

  // Every file at its whole size (row 0, and u of int8, stay zeros), committed.
  void commit() {
    open();
    const uint64_t file_bytes =
        header_.size() +
        static_cast<uint64_t>(shape_.rows) * static_cast<uint64_t>(shape_.keep) * sizeof(double);
    for (Output& o : outputs_) {
      o.file->set_size(file_bytes);
      o.file->commit();
    }
  }

 private:
  struct Output {
    const char* name;
    std::unique_ptr<AtomicFile> file;
  };
  std::string upload_dir_;
  ResultShape shape_;
  std::vector<Output> outputs_;
  std::string header_;
  std::optional<ScratchDir> scratch_;
};

}  // namespace

void bin2npy(const DumpGeometry& g, const DumpRequest& r) {
  const ResultShape shape = checked_shape(g, r);
  ResultFiles files(r, shape);
  const int64_t per_tile = g.neurons_per_tile;
  const size_t v_file = r.spike_dump ? 1 : 0;  // hw_v.npy's place among the files, hw_u.npy next
  std::vector<double> spikes, v, u;  // a step's saved spike columns; a tile's V and u
  std::string buffer;
  for (int64_t step = 1; step <= r.steps; ++step) {
    if (r.print_log) out::println("step:" + std::to_string(step));
    if (files.empty()) continue;
    if (r.spike_dump) spikes.assign(static_cast<size_t>(shape.keep), 0.0);
    for (int64_t tile = 0; tile < g.tiles; ++tile) {
      const int64_t offset = tile * per_tile;
      if (r.spike_dump)
        read_spikes(dump_path(r.upload_dir, step, "spike_check", tile), step, offset, per_tile,
                    shape.columns, g.tiles, buffer, spikes);
      if (r.v_dump) {
        read_weight_dump(dump_path(r.upload_dir, step, "weight_check", tile), step, buffer);
        // A tile's buffers are made once a dump shows its layout's bytes.
        v.resize(static_cast<size_t>(per_tile));
        u.resize(static_cast<size_t>(per_tile), 0.0);
        read_values(buffer, g.dtype, per_tile, v.data(), u.data());
        files.open();
        files.put(v_file, step, offset, v.data(), per_tile);
        if (g.dtype == kFp32) files.put(v_file + 1, step, offset, u.data(), per_tile);
      }
    }
    if (r.spike_dump) {
      files.open();
      files.put(0, step, 0, spikes.data(), shape.keep);
    }
  }
  files.commit();
}

}  // namespace vexakit::zk1
