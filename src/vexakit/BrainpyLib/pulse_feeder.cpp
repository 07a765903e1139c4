#include "vexakit/BrainpyLib/pulse_feeder.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vexakit/BrainpyLib/zk2_dump_format.hpp"
#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/numtext.hpp"
#include "vexakit/support/kit_tree.hpp"
#include "vexakit/support/safe_remove.hpp"

namespace fs = std::filesystem;

namespace vexakit::zk2 {

namespace {

constexpr const char* kTree = "spike_injected";

void require_directory(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    throw FileNotFoundError("[Errno 2] No such file or directory: " + py_quote(dir.string()));
}

}  // namespace

void create_spike_dirs(const fs::path& download_dir, int64_t steps) {
  // The image directory's missing parents are made as any writer of a path makes them;
  // inside it, the tree is the spike writer's, written by descriptor under its lock.
  make_directories(download_dir);
  extend_kit_tree(download_dir, kTree, "step", steps, "spike writer");
}

void replace_spike_tree(const fs::path& download_dir, const double* padded, int64_t steps,
                        int64_t neurons_per_npu, bool binary) {
  require_directory(download_dir);
  const int64_t width = kNpusPerTile * neurons_per_npu;
  const char* ext = binary ? ".bin" : ".hex";
  std::vector<TreeFile> files;
  files.reserve(static_cast<size_t>(steps * kNpusPerTile));
  for (int64_t r = 0; r < steps; ++r) {
    const std::string step_dir = "step" + std::to_string(r + 1) + "/";
    const double* row = padded + r * width;
    for (int64_t k = 0; k < kNpusPerTile; ++k) {
      std::string bytes;
      for (int64_t c = k * neurons_per_npu; c < (k + 1) * neurons_per_npu; ++c) {
        if (row[c] == 0.0) continue;  // NaN and every other value count as a spike
        if (binary) {
          const uint64_t v = static_cast<uint64_t>(c);
          for (int b = 0; b < 8; ++b) bytes += static_cast<char>((v >> (8 * b)) & 0xFF);
        } else {
          char digits[9];
          hex8(static_cast<uint32_t>(c), digits);
          digits[8] = '\n';
          bytes.append(digits, 9);
        }
      }
      files.emplace_back(step_dir + "tile0_npu" + std::to_string(k) + ext, std::move(bytes));
    }
  }
  // Written beside the earlier tree and exchanged with it whole, holding the image
  // directory's lock: a run reads the one tree or the other, never a part.
  replace_kit_tree(download_dir, kTree, files, "spike writer");
}

bool remove_spike_tree(const fs::path& download_dir) {
  return remove_kit_tree(download_dir, kTree, "spike writer");
}

}  // namespace vexakit::zk2
