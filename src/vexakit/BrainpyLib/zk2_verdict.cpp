#include "vexakit/BrainpyLib/zk2_verdict.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vexakit/BrainpyLib/verdict_report.hpp"
#include "vexakit/BrainpyLib/zk2_dump_format.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/npy.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/scratch_dir.hpp"

namespace vexakit::zk2 {

namespace {

constexpr size_t kPage = 4096;
struct PageDelete {
  void operator()(char* p) const { ::operator delete(p, std::align_val_t{kPage}); }
};

int64_t checked_product(std::initializer_list<int64_t> factors, const char* what) {
  int64_t p = 1;
  for (int64_t f : factors) {
    if (f < 0 || __builtin_mul_overflow(p, f, &p) || p > (int64_t{1} << 46))
      throw ValueError(std::string(what) + " too large to hold");
  }
  return p;
}

// What a decode reads and writes: the request checked against the run's geometry, the
// dumps' layouts (a dump is read for the bytes of its layout and no further, whatever its
// size) and the shape of the result arrays.
struct DecodePlan {
  bool two_half = false;
  int64_t n = 0;      // neurons an NPU
  int64_t T = 0;      // neurons a tile
  int64_t tiles = 0;
  const NcuLayout* layout = nullptr;
  size_t ncu_bytes = 0, spike_bytes = 0;
  int64_t rows = 0, columns = 0;
  size_t keep = 0;  // the columns the files keep
};

DecodePlan checked_plan(const RunGeometry& g, const DecodeRequest& r) {
  if (g.mode < 0 || g.mode > 3)
    throw ValueError("mode must be 0, 1, 2 or 3, not " + std::to_string(g.mode));
  if (r.steps < 0) throw ValueError("nStep must be 0 or more, not " + std::to_string(r.steps));
  if (r.chips && *r.chips < 0)
    throw ValueError("nChip must be 0 or more, not " + std::to_string(*r.chips));
  DecodePlan p;
  p.two_half = g.mode == 2;
  p.n = g.neurons_per_npu;
  p.T = g.neurons_per_tile();
  p.tiles = r.chips ? checked_product({*r.chips, kTilesPerChip}, "nChip") : g.tiles;
  if (r.v_dump) {
    p.layout = ncu_layout(g.base, g.dtype, p.two_half);
    if (!p.layout) throw NotImplementedError(missing_ncu_layout(g.base, g.dtype, p.two_half));
    p.ncu_bytes = static_cast<size_t>(ncu_dump_bytes(*p.layout, p.n));
  }
  if (r.spike_dump) p.spike_bytes = static_cast<size_t>(spike_dump_bytes(p.n));
  p.rows = r.steps + 1;
  p.columns =
      checked_product({p.tiles, kNpusPerTile, p.n, p.two_half ? 2 : 1}, "result arrays are");
  checked_product({p.rows, p.columns}, "result arrays are");
  p.keep = static_cast<size_t>(std::min(std::max<int64_t>(r.saved_columns, 0), p.columns));
  return p;
}

// The result arrays, each written as it is decoded, an NPU's piece of a step at a time, at
// its place in its file: the run's arrays are never held, only one NPU's values of each
// (what is written comes from the cache, in pieces the page cache takes quickly). A field
// the dumps' layout does not carry is written as zeros. The files are begun once the first
// dump is read (a missing result directory is not made) and take their places once every
// dump is decoded, so that a refused dump replaces no array.
class ResultFiles {
 public:
  struct Output {
    Field field;  // Field::none: the spikes
    const char* name;
    bool carried;
    std::unique_ptr<AtomicFile> file;
  };

  ResultFiles(const DecodePlan& p, const DecodeRequest& r)
      : upload_dir_(r.upload_dir), n_(p.n), rows_(p.rows), keep_(p.keep) {
    if (r.spike_dump) outputs.push_back({Field::none, "hw_s.npy", true, {}});
    if (r.v_dump)
      for (auto [field, name] : {std::pair{Field::v, "hw_v.npy"}, {Field::u, "hw_u.npy"},
                                 {Field::wacc1, "hw_wacc1.npy"}, {Field::wacc2, "hw_wacc2.npy"}})
        outputs.push_back({field, name, carries(*p.layout, field), {}});
    append_npy_header_f64(header_, static_cast<size_t>(p.rows), p.keep);
  }

  // The files' temporaries carry the kit's mark in a scratch directory of this check's, so
  // that a check killed here leaves nothing that blocks the next run.
  void open() {
    if (opened_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(opening_);
    for (Output& o : outputs) {
      if (o.file) continue;
      if (!scratch_) scratch_.emplace(upload_dir_);
      o.file = std::make_unique<AtomicFile>(upload_dir_ + "/" + o.name, scratch_->path());
      o.file->write_at(0, header_);
    }
    opened_.store(true, std::memory_order_release);
  }

  bool opened() const { return opened_.load(); }

  // Columns [column, column + n) of row `step` of an array, as far as the file keeps them.
  void put(Output& o, int64_t step, int64_t column, const double* values) const {
    if (column < 0 || static_cast<size_t>(column) >= keep_) return;
    const size_t count = std::min(static_cast<size_t>(n_), keep_ - static_cast<size_t>(column));
    const uint64_t at = header_.size() + (static_cast<uint64_t>(step) * keep_ +
                                          static_cast<uint64_t>(column)) * sizeof(double);
    o.file->write_at(at, std::string_view(reinterpret_cast<const char*>(values),
                                          count * sizeof(double)));
  }

  // Every file at its whole size, in its place.
  void commit(bool print_log, bool v_dump) {
    open();
    const uint64_t file_bytes =
        header_.size() + static_cast<uint64_t>(rows_) * keep_ * sizeof(double);
    for (Output& o : outputs) {
      o.file->set_size(file_bytes);
      o.file->commit();
      if (print_log && o.field == Field::none)
        out::println("hw_s.npy files saved in " + upload_dir_);
    }
    if (print_log && v_dump) out::println("hw_v.npy files saved in " + upload_dir_);
  }

  std::vector<Output> outputs;

 private:
  std::string upload_dir_;
  int64_t n_, rows_;
  size_t keep_;
  std::string header_;
  std::optional<ScratchDir> scratch_;
  std::mutex opening_;
  std::atomic<bool> opened_{false};
};

constexpr int64_t kNoPlace = INT64_MAX;

// A refused dump: its place in the walk (`DumpWalk::place`) and what it raised.
struct Refusal {
  int64_t place = kNoPlace;
  std::exception_ptr error;
};

// The dumps read and decoded into the result files, an NPU's dumps of a step (a unit) at a
// time, by one thread or two taking units in turn.
class DumpWalk {
 public:
  DumpWalk(const DecodePlan& p, const DecodeRequest& r, ResultFiles& files)
      : p_(p), r_(r), files_(files), npus_a_step_(p.tiles * kNpusPerTile),
        units_(files.outputs.empty() ? 0 : p.rows * npus_a_step_),
        // Second halves start one tile further with a chip count, after all first halves
        // without.
        second_half_(r.chips ? p.T : p.T * p.tiles),
        halves_(p.two_half ? 2 : 1) {}

  int64_t npus_a_step() const { return npus_a_step_; }

  // A dump's place in the walk: its NPU of a step, then spikes before NCU dumps, halves.
  static int64_t place(int64_t unit, int kind, int half) { return (unit * 2 + kind) * 2 + half; }

  // Takes units until none is left or one at or before it was refused (`until_opened`:
  // or the files are begun); `begun(step)` is called as a unit of `step` is taken.
  // `reversed` writes the arrays in the other order.
  Refusal walk(bool reversed, const std::function<void(int64_t)>& begun, bool until_opened);

 private:
  const DecodePlan& p_;
  const DecodeRequest& r_;
  ResultFiles& files_;
  const int64_t npus_a_step_, units_, second_half_;
  const int halves_;
  std::atomic<int64_t> next_unit_{0}, first_refused_{kNoPlace};
};

Refusal DumpWalk::walk(bool reversed, const std::function<void(int64_t)>& begun,
                       bool until_opened) {
  std::vector<ResultFiles::Output>& outputs = files_.outputs;
  const int64_t n = p_.n;
  // One buffer for every file this thread reads, at the start of a page: the system
  // copies the file cache to a page's 16th byte, where the allocator puts a block this
  // large, at a fifth of its pace on some processors.
  const size_t room = std::max<size_t>({p_.spike_bytes, p_.ncu_bytes, 1});
  const std::unique_ptr<char, PageDelete> buffer(
      static_cast<char*>(::operator new(room, std::align_val_t{kPage})));
  std::string_view dump;
  std::vector<std::vector<double>> pieces(outputs.size());
  std::vector<size_t> order(outputs.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = reversed ? order.size() - 1 - k : k;
  std::vector<double> zeros;  // an NPU's values of a field no dump carries
  auto read_dump = [&](const std::string& path, size_t bytes) {
    // The bytes a layout gives, and nothing past them, whatever the file's size.
    dump = std::string_view(buffer.get(), InputFile(path).read(buffer.get(), bytes));
    // An NPU's buffers are made once a dump holds its layout's bytes, so that they are
    // never larger than what a dump shows (a shorter one is refused by its decoding).
    if (dump.size() < bytes) return;
    files_.open();
    if (!zeros.empty() || n == 0) return;
    zeros.resize(static_cast<size_t>(n), 0.0);
    for (size_t k = 0; k < outputs.size(); ++k)
      if (outputs[k].carried) pieces[k].resize(static_cast<size_t>(n));
  };
  int64_t at = 0;
  try {
    for (int64_t unit; !(until_opened && files_.opened()) && (unit = next_unit_++) < units_;) {
      if (place(unit, 0, 0) > first_refused_.load(std::memory_order_relaxed)) break;
      const int64_t step = unit / npus_a_step_;
      const int64_t tile = unit % npus_a_step_ / kNpusPerTile, npu = unit % kNpusPerTile;
      begun(step);
      const int64_t offset = (p_.two_half && r_.chips ? tile * p_.T * 2 : tile * p_.T) + npu * n;
      for (int half = 0; half < halves_ && r_.spike_dump; ++half) {
        at = place(unit, 0, half);
        auto path = dump_path(r_.upload_dir, step, "spike_check",
                              p_.two_half ? (half ? "1" : "0") : "", tile, npu);
        read_dump(path, p_.spike_bytes);
        decode_spike_dump(dump, n, pieces[0].data(), path);
        files_.put(outputs[0], step, offset + half * second_half_, pieces[0].data());
      }
      for (int half = 0; half < halves_ && r_.v_dump; ++half) {
        at = place(unit, 1, half);
        auto path = dump_path(r_.upload_dir, step, "ncu_check",
                              p_.two_half ? (half ? "1" : "0") : r_.prefix, tile, npu);
        read_dump(path, p_.ncu_bytes);
        // Where the values go, once the first dump read made their buffers.
        FieldRow to{};
        for (size_t k = 0; k < outputs.size(); ++k)
          if (outputs[k].field != Field::none && outputs[k].carried)
            to[size_t(outputs[k].field)] = pieces[k].data();
        decode_ncu_dump(dump, *p_.layout, n, to, path);
        for (size_t k : order)
          if (outputs[k].field != Field::none)
            files_.put(outputs[k], step, offset + half * second_half_,
                       outputs[k].carried ? pieces[k].data() : zeros.data());
      }
    }
  } catch (...) {
    for (int64_t seen = first_refused_.load(); at < seen;)
      if (first_refused_.compare_exchange_weak(seen, at)) break;
    return {at, std::current_exception()};
  }
  return {};
}

}  // namespace

void bin2npy(const RunGeometry& g, const DecodeRequest& r) {
  const DecodePlan plan = checked_plan(g, r);
  ResultFiles files(plan, r);
  DumpWalk dumps(plan, r, files);

  // Two threads where the machine gives them, taking an NPU's dumps of a step in turn
  // (each reads them once and writes the NPU's piece of every array; the second writes the
  // arrays in the other order, so that the two seldom wait for one file). Where dumps are
  // refused, the one first in the order of one thread's walk is raised, as one thread
  // alone would, after the progress lines before it. The second thread starts once this
  // one has begun the files: what begins them may record a warning (a stopped check's
  // scratch files removed), which only the caller's thread may hand to Python.
  const bool reads = !files.outputs.empty();
  const bool threaded = reads && verdict::available_cores() >= 2;

  // The progress lines, printed by this thread as far as both threads have come (never
  // past a refused dump's step, as one thread alone prints them).
  int64_t next_line = 0;
  auto print_lines = [&](int64_t through) {
    for (; r.print_log && next_line <= std::min(through, r.steps); ++next_line)
      if (next_line % 20 == 0)
        out::println("step " + std::to_string(next_line) + ": Conversion done.");
  };
  // The step of the unit the helper works on; past the last once it has taken all.
  std::atomic<int64_t> helper_step{0};
  Refusal helper_refusal;
  std::optional<std::jthread> helper;  // joined however this function is left
  const auto begun = [&](int64_t step) {
    print_lines(helper ? std::min(step, helper_step.load(std::memory_order_acquire)) : step);
  };
  Refusal refusal = dumps.walk(false, begun, threaded);
  if (threaded && !refusal.error) {
    try {
      helper.emplace([&] {
        helper_refusal = dumps.walk(true, [&](int64_t step) {
          helper_step.store(step, std::memory_order_release);
        }, false);
        helper_step.store(helper_refusal.error ? helper_step.load() : plan.rows,
                          std::memory_order_release);
      });
    } catch (const std::system_error&) {
      // No second thread to be had: this one reads every dump.
    }
    refusal = dumps.walk(false, begun, false);
  }
  if (helper) helper->join();
  if (helper_refusal.place < refusal.place) refusal = helper_refusal;
  if (refusal.error) {
    print_lines(refusal.place / 4 / dumps.npus_a_step());
    std::rethrow_exception(refusal.error);
  }
  // With no dump asked for there is no file to read, whatever the step and tile counts
  // say: only the progress lines are left to write.
  print_lines(r.steps);
  files.commit(r.print_log, r.v_dump);
}

namespace {

// Whether two files hold the same bytes, read a piece at a time side by side: memory stays
// bounded, whatever the files' sizes, and files of other sizes are not read at all.
bool same_contents(const std::string& a_path, const std::string& b_path, std::string& a,
                   std::string& b) {
  InputFile fa(a_path), fb(b_path);
  if (fa.size() != fb.size()) return false;
  constexpr size_t kPiece = size_t{1} << 20;
  a.resize(kPiece);
  b.resize(kPiece);
  for (;;) {
    const size_t na = fa.read(a.data(), kPiece), nb = fb.read(b.data(), kPiece);
    if (na != nb || std::memcmp(a.data(), b.data(), na) != 0) return false;
    if (na < kPiece) return true;
  }
}

}  // namespace

bool check_identity(const std::string& target_upload_dir, int64_t steps, int64_t chips) {
  if (chips < 1)
    throw ValueError("nChip must be 1 or more: with " + std::to_string(chips) +
                     " chips no tile would be compared");
  if (steps < 0) throw ValueError("nStep must be 0 or more, not " + std::to_string(steps));
  const int64_t tiles = checked_product({chips, kTilesPerChip}, "nChip");
  // The four dumps of one tile and NPU, in the order they are compared.
  constexpr std::array<std::pair<const char*, const char*>, 4> kinds{{
      {"spike_check", "0"}, {"spike_check", "1"}, {"ncu_check", "0"}, {"ncu_check", "1"}}};
  auto path = [&](int64_t step, size_t kind, int64_t tile, int64_t npu) {
    return dump_path(target_upload_dir, step, kinds[kind].first, kinds[kind].second, tile, npu);
  };
  bool passed = true;
  std::string a, b;  // one pair of buffers for every comparison
  for (int64_t step = 0; step <= steps; ++step) {
    out::println("step:" + std::to_string(step));
    for (int64_t tile = 0; tile < tiles; ++tile) {
      for (int64_t npu = 0; npu < kNpusPerTile; ++npu) {
        bool same = true;
        for (size_t k = 0; k < kinds.size(); ++k)
          if (!same_contents(path(step, k, 0, npu), path(step, k, tile, npu), a, b)) same = false;
        if (same) continue;
        passed = false;
        out::println(
            "----------------------------------ERROR------------------------------------------"
            "-----------");
        out::println("Identity test failed at tile " + std::to_string(tile) + " npu " +
                     std::to_string(npu) + "," + std::to_string(tile % 16 / 6));
      }
    }
  }
  if (passed) out::println("Identity test passed");
  return passed;
}

void ref_v(const std::string& upload_dir, int64_t step) {
  static constexpr const char* kLabels[] = {"R7: ", "R6: ", "R5: ", "R4: ", "R3: ", "R2: "};
  const std::string path = upload_dir + "/step" + std::to_string(step) + "/ncu_check/tile0_npu0.bin";
  std::string dump;
  read_file_prefix(path, dump, 6 * 4);  // the six words printed, and nothing past them
  const auto* b = reinterpret_cast<const unsigned char*>(dump.data());
  for (size_t w = 0; w < 6; ++w) {
    if (dump.size() < 4 * (w + 1))
      throw IndexError("dump " + path + " ends at byte " + std::to_string(dump.size()) +
                       ", before the end of word " + std::to_string(w));
    out::println(kLabels[w] + py_repr(bytes_to_float(b[4 * w], b[4 * w + 1], b[4 * w + 2],
                                                     b[4 * w + 3])));
  }
}

}  // namespace vexakit::zk2
