#include "vexakit/BrainpyLib/zk2_verdict.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "vexakit/BrainpyLib/zk2_dump_format.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/logging.hpp"
#include "vexakit/support/npy.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/scratch_dir.hpp"

namespace vexakit::zk2 {

namespace {

int64_t checked_product(std::initializer_list<int64_t> factors, const char* what) {
  int64_t p = 1;
  for (int64_t f : factors) {
    if (f < 0 || __builtin_mul_overflow(p, f, &p) || p > (int64_t{1} << 46))
      throw ValueError(std::string(what) + " too large to hold");
  }
  return p;
}

Values zeroed(size_t count) {
  void* p = std::calloc(count ? count : 1, sizeof(double));
  if (!p) throw std::bad_alloc();
  return Values(static_cast<double*>(p), &std::free);
}

}  // namespace

DecodedRun bin2npy(const RunGeometry& g, const DecodeRequest& r) {
  if (g.mode < 0 || g.mode > 3)
    throw ValueError("mode must be 0, 1, 2 or 3, not " + std::to_string(g.mode));
  if (r.steps < 0) throw ValueError("nStep must be 0 or more, not " + std::to_string(r.steps));
  if (r.chips && *r.chips < 0)
    throw ValueError("nChip must be 0 or more, not " + std::to_string(*r.chips));
  const bool two_half = g.mode == 2;
  const int64_t n = g.neurons_per_npu;
  const int64_t T = g.neurons_per_tile();
  const int64_t tiles = r.chips ? checked_product({*r.chips, kTilesPerChip}, "nChip") : g.tiles;

  // A dump is read for the bytes of its layout and no further, whatever its size.
  const NcuLayout* layout = nullptr;
  size_t ncu_bytes = 0, spike_bytes = 0;
  if (r.v_dump) {
    layout = ncu_layout(g.base, g.dtype, two_half);
    if (!layout) throw NotImplementedError(missing_ncu_layout(g.base, g.dtype, two_half));
    ncu_bytes = static_cast<size_t>(ncu_dump_bytes(*layout, n));
  }
  if (r.spike_dump) spike_bytes = static_cast<size_t>(spike_dump_bytes(n));

  DecodedRun run;
  run.rows = r.steps + 1;
  run.columns = checked_product({tiles, kNpusPerTile, n, two_half ? 2 : 1}, "result arrays are");
  const size_t cells = static_cast<size_t>(
      checked_product({run.rows, run.columns}, "result arrays are"));
  const size_t keep = static_cast<size_t>(std::min(std::max<int64_t>(r.saved_columns, 0),
                                                   run.columns));
  if (r.spike_dump) run.s = zeroed(cells);
  if (r.v_dump) run.v = zeroed(cells);
  // hw_u, hw_wacc1 and hw_wacc2 are saved, not returned: each is decoded a step at a time
  // into one row that is written on, so a run holds two arrays in memory, not five. Their
  // files are begun once the first step's dumps are read (a missing result directory is
  // not made) and take their place with the others', once every dump is decoded.
  struct Streamed {
    Field field;
    const char* name;
    std::vector<double> row;
    std::unique_ptr<AtomicFile> file;
  };
  std::vector<Streamed> streamed;
  if (r.v_dump)
    for (auto [field, name] : {std::pair{Field::u, "hw_u.npy"}, {Field::wacc1, "hw_wacc1.npy"},
                               {Field::wacc2, "hw_wacc2.npy"}})
      streamed.push_back({field, name, std::vector<double>(static_cast<size_t>(run.columns)), {}});
  std::string header;
  append_npy_header_f64(header, static_cast<size_t>(run.rows), keep);
  // The files' temporaries carry the kit's mark in a scratch directory of this check's, so
  // that a check killed here leaves nothing that blocks the next run (made with the first
  // file: a missing result directory is not made).
  std::optional<ScratchDir> scratch;
  auto scratch_path = [&]() -> const std::filesystem::path& {
    if (!scratch) scratch.emplace(r.upload_dir);
    return scratch->path();
  };

  // Second halves start one tile further with a chip count, after all first halves without.
  const int64_t second_half = r.chips ? T : T * g.tiles;
  std::string dump;  // one buffer for every file
  // With no dump asked for there is no file to read, whatever the step and tile counts say:
  // only the progress lines are left to write.
  const bool reads = r.spike_dump || r.v_dump;
  for (int64_t step = 0; step <= r.steps && (reads || r.print_log); ++step) {
    if (r.print_log && step % 20 == 0)
      out::println("step " + std::to_string(step) + ": Conversion done.");
    const size_t row = static_cast<size_t>(step * run.columns);
    auto field_row = [&](int64_t column) {
      FieldRow to{};
      to[size_t(Field::v)] = run.v.get() + row + column;
      for (Streamed& f : streamed) to[size_t(f.field)] = f.row.data() + column;
      return to;
    };
    for (int64_t tile = 0; reads && tile < tiles; ++tile) {
      for (int64_t npu = 0; npu < kNpusPerTile; ++npu) {
        const int64_t offset = (two_half && r.chips ? tile * T * 2 : tile * T) + npu * n;
        if (r.spike_dump) {
          if (!two_half) {
            auto path = dump_path(r.upload_dir, step, "spike_check", "", tile, npu);
            read_file_prefix(path, dump, spike_bytes);
            decode_spike_dump(dump, n, run.s.get() + row + offset, path);
          } else {
            for (int half = 0; half < 2; ++half) {
              auto path = dump_path(r.upload_dir, step, "spike_check", half ? "1" : "0", tile, npu);
              read_file_prefix(path, dump, spike_bytes);
              decode_spike_dump(dump, n, run.s.get() + row + offset + half * second_half, path);
            }
          }
        }
        if (r.v_dump) {
          if (!two_half) {
            auto path = dump_path(r.upload_dir, step, "ncu_check", r.prefix, tile, npu);
            read_file_prefix(path, dump, ncu_bytes);
            decode_ncu_dump(dump, *layout, n, field_row(offset), path);
          } else {
            for (int half = 0; half < 2; ++half) {
              auto path = dump_path(r.upload_dir, step, "ncu_check", half ? "1" : "0", tile, npu);
              read_file_prefix(path, dump, ncu_bytes);
              auto to = field_row(offset + half * second_half);
              to[size_t(Field::u)] = nullptr;  // no two-half layout carries u
              decode_ncu_dump(dump, *layout, n, to, path);
            }
          }
        }
      }
    }
    for (Streamed& f : streamed) {
      if (!f.file) {
        f.file = std::make_unique<AtomicFile>(r.upload_dir + "/" + f.name, scratch_path());
        f.file->write(header);
      }
      f.file->write(std::string_view(reinterpret_cast<const char*>(f.row.data()),
                                     keep * sizeof(double)));
      std::fill(f.row.begin(), f.row.end(), 0.0);
    }
  }

  auto save = [&](const char* name, const Values& a) {
    save_npy_f64(r.upload_dir + "/" + name, a.get(), static_cast<size_t>(run.rows), keep,
                 static_cast<size_t>(run.columns), scratch_path());
  };
  if (r.spike_dump) {
    save("hw_s.npy", run.s);
    if (r.print_log) out::println("hw_s.npy files saved in " + r.upload_dir);
  }
  if (r.v_dump) {
    save("hw_v.npy", run.v);
    for (Streamed& f : streamed) f.file->commit();
    if (r.print_log) out::println("hw_v.npy files saved in " + r.upload_dir);
  }
  return run;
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
