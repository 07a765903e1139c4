#include "vexakit/Mapping/zk2_synstore.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vexakit/support/errors.hpp"
#include "vexakit/support/image_io.hpp"
#include "vexakit/support/numtext.hpp"

namespace vexakit::zk2 {

namespace {

constexpr int64_t kMaxCount = (int64_t{1} << kIndexCountBits) - 1;
constexpr int64_t kMaxStart = (int64_t{1} << (32 - kIndexCountBits)) - 1;
static_assert(kMaxCount == 4095 && kMaxStart == 1048575);

// One memory line of padding words in each form.
const std::string& padding_line(ImageForm form) {
  static const std::string binary = [] {
    std::string s;
    MemoryLine line;
    line.fill(kPaddingWord);
    append_line_binary(s, line);
    return s;
  }();
  static const std::string text = [] {
    std::string s;
    MemoryLine line;
    line.fill(kPaddingWord);
    append_line_text(s, line);
    return s;
  }();
  return form == ImageForm::Binary ? binary : text;
}

}  // namespace

size_t index_region_size(ImageForm form) {
  return static_cast<size_t>(kIndexRegionWords / kLineWords) * line_size(form);
}

void write_image_pair(std::string_view image, size_t cut,
                      const std::filesystem::path& index_path,
                      const std::filesystem::path& weight_path) {
  cut = std::min(cut, image.size());
  write_file_atomically(index_path, image.substr(0, cut));
  write_file_atomically(weight_path, image.substr(cut));
}

// A line's bytes: its words, or their hexadecimal digits and a line feed.
size_t line_size(ImageForm form) {
  return static_cast<size_t>(form == ImageForm::Binary ? 4 * kLineWords : 8 * kLineWords + 1);
}

void append_index_lines(std::string& buf, std::span<const uint32_t> words, ImageForm form) {
  auto append = form == ImageForm::Binary ? append_line_binary : append_line_text;
  MemoryLine line;
  constexpr size_t n = kLineWords;
  for (size_t i = 0; i + n <= words.size(); i += n) {
    std::copy_n(words.begin() + static_cast<std::ptrdiff_t>(i), n, line.begin());
    append(buf, line);
  }
}

void append_rows(std::string& buf, std::span<const SramRow> rows, ImageForm form) {
  auto append = form == ImageForm::Binary ? append_line_binary : append_line_text;
  MemoryLine line;
  for (const SramRow& row : rows) {
    for (size_t k = 0; k < line.size(); ++k) line[line.size() - 1 - k] = row[k];
    append(buf, line);
  }
}

void pad_image(std::string& buf, double max_words, ImageForm form) {
  const double current =
      static_cast<double>(buf.size()) / static_cast<double>(line_size(form)) * kLineWords;
  const double missing = std::trunc(max_words - current);
  if (!(missing > 0)) return;
  const int64_t words = static_cast<int64_t>(missing);
  const std::string& line = padding_line(form);
  // Whole lines, then (binary) the words of a last part line; the run is filled by
  // copying what is already filled, doubling each time.
  const size_t run = static_cast<size_t>(words / kLineWords) * line.size() +
                     (form == ImageForm::Binary ? static_cast<size_t>(words % kLineWords) * 4 : 0);
  if (run == 0) return;
  const size_t at = buf.size();
  buf.resize(at + run);
  char* p = buf.data() + at;
  const size_t first = std::min(run, line.size());
  std::memcpy(p, line.data(), first);
  for (size_t filled = first; filled < run;) {
    const size_t more = std::min(filled, run - filled);
    std::memcpy(p + filled, p, more);
    filled += more;
  }
}

uint32_t index_word(int64_t start, int64_t count, int64_t npu, int64_t group) {
  if (count < 0 || count > kMaxCount)
    throw ValueError(fmt::format(
        "source row group {} has {} rows in NPU {}; an index word counts at most {}", group,
        count, npu, kMaxCount));
  if (start < 0 || start > kMaxStart)
    throw ValueError(fmt::format(
        "source row group {} of NPU {} starts at line {}; an index word's start field holds "
        "at most {}",
        group, npu, start, kMaxStart));
  return static_cast<uint32_t>((static_cast<uint64_t>(start) << kIndexCountBits) +
                               static_cast<uint64_t>(count));
}

void index_words(std::span<const int64_t> counts, int64_t first_start, int64_t npu,
                 std::vector<uint32_t>& out) {
  out.clear();
  out.reserve(counts.size());
  int64_t start = first_start;
  for (size_t g = 0; g < counts.size(); ++g) {
    out.push_back(index_word(start, counts[g], npu, static_cast<int64_t>(g)));
    start += counts[g];
  }
}

void check_npu_synapses(std::span<const NpuSynapses> npus) {
  for (size_t n = 0; n < npus.size(); ++n) {
    const auto& npu = npus[n];
    if (npu.counts.size() % kLineWords != 0)
      throw ValueError(fmt::format(
          "NPU {} has {} source row groups, not a whole number of index lines of {} words", n,
          npu.counts.size(), kLineWords));
    int64_t total = 0;
    for (size_t g = 0; g < npu.counts.size(); ++g) {
      index_word(0, npu.counts[g], static_cast<int64_t>(n), static_cast<int64_t>(g));
      total += npu.counts[g];
    }
    if (total != static_cast<int64_t>(npu.rows.size()))
      throw ValueError(fmt::format("NPU {} has {} rows but its counts add up to {}", n,
                                   npu.rows.size(), total));
  }
}

void build_npu_image(std::string& buf, const NpuSynapses& npu, int64_t first_start,
                     int64_t npu_number, ImageForm form, bool padding) {
  buf.clear();
  const size_t lines = npu.counts.size() / kLineWords + npu.rows.size();
  // the whole image, or the lines with room for padding
  buf.reserve(std::max<size_t>(static_cast<size_t>(kNpuImageWords / kLineWords), lines + 4096) *
              line_size(form));
  auto append = form == ImageForm::Binary ? append_line_binary : append_line_text;
  MemoryLine line;
  int64_t start = first_start;
  for (size_t g = 0; g < npu.counts.size(); ++g) {
    line[g % kLineWords] = index_word(start, npu.counts[g], npu_number, static_cast<int64_t>(g));
    start += npu.counts[g];
    if (g % kLineWords == kLineWords - 1) append(buf, line);
  }
  pad_image(buf, static_cast<double>(kIndexRegionWords), form);
  append_rows(buf, npu.rows, form);
  if (padding) pad_image(buf, static_cast<double>(kNpuImageWords), form);
}

void write_synapse_images(std::span<const NpuSynapses> npus,
                          std::span<const std::filesystem::path> index_paths,
                          std::span<const std::filesystem::path> weight_paths, ImageForm form,
                          bool padding, int64_t weight_addr_0) {
  if (index_paths.size() < npus.size() || weight_paths.size() < npus.size())
    throw IndexError(fmt::format("{} NPUs but {} index and {} weight paths", npus.size(),
                                 index_paths.size(), weight_paths.size()));
  check_npu_synapses(npus);
  std::string buf;
  const size_t cut = index_region_size(form);
  for (size_t n = 0; n < npus.size(); ++n) {
    build_npu_image(buf, npus[n], weight_addr_0, static_cast<int64_t>(n), form, padding);
    write_image_pair(buf, cut, index_paths[n], weight_paths[n]);
  }
}

// ---- images packed straight from the connection matrix ----------------------------------------

namespace {

// Checks the index words of one NPU's counts, fast where all hold: the starts only grow,
// so the last group's start is the largest.
void check_index_words(const uint16_t* counts, int64_t groups, int64_t first_start,
                       int64_t npu, int64_t& rows) {
  int64_t total = 0;
  uint16_t most = 0;
  for (int64_t k = 0; k < groups; ++k) {
    total += counts[k];
    most = std::max(most, counts[k]);
  }
  rows = total;
  const int64_t last_start = first_start + total - (groups > 0 ? counts[groups - 1] : 0);
  if (most <= kMaxCount && first_start >= 0 && last_start <= kMaxStart) return;
  int64_t start = first_start;  // the first word that does not hold names the fault
  for (int64_t k = 0; k < groups; ++k) {
    index_word(start, counts[k], npu, k);
    start += counts[k];
  }
}

// The index words of one NPU, each start running from `first_start` (checked already).
void put_index_words(uint32_t* out, const uint16_t* counts, int64_t groups,
                     int64_t first_start) {
  uint64_t start = static_cast<uint64_t>(first_start);
  for (int64_t k = 0; k < groups; ++k) {
    out[k] = static_cast<uint32_t>((start << kIndexCountBits) + counts[k]);
    start += counts[k];
  }
}

#if defined(__SSE2__)
// The 32 digits of the four words of `v`, the last word first and each most significant
// digit first (as hex8 writes them one by one): the bytes reversed, each split into its
// two nibbles side by side, the nibbles raised to '0'.. or 'a'...
inline void put_hex8x4(__m128i v, char* p) {
  v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  v = _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x1B), 0x1B), 0x4E);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
  const __m128i low = _mm_and_si128(v, nibble);
  const auto digits = [](__m128i x) {
    const __m128i letter = _mm_cmpgt_epi8(x, _mm_set1_epi8(9));
    return _mm_add_epi8(_mm_add_epi8(x, _mm_set1_epi8('0')),
                        _mm_and_si128(letter, _mm_set1_epi8('a' - '0' - 10)));
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), digits(_mm_unpacklo_epi8(high, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), digits(_mm_unpackhi_epi8(high, low)));
}
#endif

// A memory line of eight words at `p`: binary, word 0 first, little-endian; text, word 7
// first, eight digits each, then a newline. Written for the chip sheet's eight-word line
// (a line's two 16-byte halves at a time).
static_assert(kLineWords == 8, "chip sheet zk2.memory_line_words: put_line writes two halves "
                               "of four words");
inline void put_line(char* p, const uint32_t* words, ImageForm form) {
  if (form == ImageForm::Binary) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, words, 4 * kLineWords);
    } else {
      for (int k = 0; k < 8; ++k)
        for (int b = 0; b < 4; ++b) p[4 * k + b] = static_cast<char>(words[k] >> (8 * b));
    }
  } else {
#if defined(__SSE2__)
    put_hex8x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4)), p);
    put_hex8x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), p + 32);
#else
    for (int k = 0; k < 8; ++k) hex8(words[7 - k], p + 8 * k);
#endif
    p[64] = '\n';
  }
}

// Lines of padding words, enough for the padding runs of an image to be written from one
// copy again and again rather than laid out in every image.
std::string_view padding_block(ImageForm form) {
  constexpr size_t kLines = 2048;
  const auto lines_of = [](ImageForm f) {
    std::string s;
    s.reserve(kLines * line_size(f));
    for (size_t k = 0; k < kLines; ++k) s += padding_line(f);
    return s;
  };
  static const std::string binary = lines_of(ImageForm::Binary), text = lines_of(ImageForm::Text);
  return form == ImageForm::Binary ? binary : text;
}

// An NPU image as the pieces it is made of, in file order, written as its two files.
class ImagePieces {
 public:
  explicit ImagePieces(ImageForm form) : form_(form), line_(line_size(form)) {}
  void clear() {
    pieces_.clear();
    lines_ = 0;
  }
  int64_t lines() const { return lines_; }
  void add(std::string_view whole_lines) {
    pieces_.push_back(whole_lines);
    lines_ += static_cast<int64_t>(whole_lines.size() / line_);
  }
  // Padding lines up to `lines` lines (none when the image holds as many already).
  void pad_to(int64_t lines) {
    const std::string_view block = padding_block(form_);
    for (int64_t missing = lines - lines_; missing > 0;) {
      const size_t bytes = std::min(static_cast<size_t>(missing) * line_, block.size());
      pieces_.push_back(block.substr(0, bytes));
      missing -= static_cast<int64_t>(bytes / line_);
    }
    lines_ = std::max(lines_, lines);
  }
  // Bytes before `cut` to the index file, the rest to the weight file.
  void write_pair(size_t cut, const std::filesystem::path& index_path,
                  const std::filesystem::path& weight_path) {
    size_t k = 0, at = 0;
    std::vector<std::string_view>& first = parts_[0];
    std::vector<std::string_view>& second = parts_[1];
    first.clear();
    second.clear();
    for (; k < pieces_.size() && at + pieces_[k].size() <= cut; at += pieces_[k++].size())
      first.push_back(pieces_[k]);
    if (k < pieces_.size()) {
      first.push_back(pieces_[k].substr(0, cut - at));
      second.push_back(pieces_[k].substr(cut - at));
      second.insert(second.end(), pieces_.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                    pieces_.end());
    }
    write_file_atomically(index_path, first);
    write_file_atomically(weight_path, second);
  }

 private:
  ImageForm form_;
  size_t line_;
  int64_t lines_ = 0;
  std::vector<std::string_view> pieces_;
  std::array<std::vector<std::string_view>, 2> parts_;
};

}  // namespace

SynapseImagePlan count_synapse_images(const ConnectionMatrix& m, const TransformGeometry& g,
                                      int64_t weight_addr_0) {
  SynapseImagePlan plan;
  plan.geometry = g;
  plan.first_start = weight_addr_0;
  plan.counts = group_rows(m, g, &plan.tallies);
  const int64_t groups = g.groups();
  if (groups % kLineWords != 0)
    throw ValueError(fmt::format(
        "NPU 0 has {} source row groups, not a whole number of index lines of {} words", groups,
        kLineWords));
  plan.rows_per_npu.assign(static_cast<size_t>(g.npu_num), 0);
  for (const auto& [split, tally] : plan.tallies)
    if (split == g.split) plan.rows_per_npu = tally.rows_per_npu;
  return plan;
}

void check_synapse_images(SynapseImagePlan& plan) {
  const int64_t groups = plan.geometry.groups();
  for (int64_t n = 0; n < plan.geometry.npu_num; ++n) {
    int64_t rows = 0;
    check_index_words(plan.counts.data() + n * groups, groups, plan.first_start, n, rows);
  }
  plan.checked = true;
}

SynapseImagePlan plan_synapse_images(const ConnectionMatrix& m, const TransformGeometry& g,
                                     int64_t weight_addr_0) {
  SynapseImagePlan plan = count_synapse_images(m, g, weight_addr_0);
  check_synapse_images(plan);
  return plan;
}

namespace {

// Rows written as memory lines into each NPU's buffer, at the place its earlier rows end
// (a line's word 7 - k holds element k of the row). The buffers are sized from the counts
// and left unfilled until the rows come: every byte is a row's when the packing is done.
struct LineSink final : RowSink {
  std::vector<std::unique_ptr<char[]>> lines;
  std::vector<size_t> at, size;
  ImageForm form;
  size_t line;
  LineSink(std::span<const int64_t> rows, ImageForm f)
      : lines(rows.size()), at(rows.size(), 0), size(rows.size()), form(f), line(line_size(f)) {
    for (size_t n = 0; n < rows.size(); ++n) {
      size[n] = static_cast<size_t>(rows[n]) * line;
      lines[n] = std::make_unique_for_overwrite<char[]>(size[n]);
    }
  }
  void row(uint32_t npu, int64_t, const SramRow& r) override {
    if (at[npu] + line > size[npu])
      throw RuntimeError(fmt::format("NPU {}: the packing makes more rows than the {} counted",
                                     npu, size[npu] / line));
    const uint32_t words[8] = {r[7], r[6], r[5], r[4], r[3], r[2], r[1], r[0]};
    put_line(lines[npu].get() + at[npu], words, form);
    at[npu] += line;
  }
};

}  // namespace

void write_planned_synapse_images(const ConnectionMatrix& m, const SynapseImagePlan& plan,
                                  std::span<const std::filesystem::path> index_paths,
                                  std::span<const std::filesystem::path> weight_paths,
                                  ImageForm form, bool padding) {
  const TransformGeometry& g = plan.geometry;
  const size_t npus = static_cast<size_t>(g.npu_num);
  if (!plan.checked)
    throw RuntimeError("the plan's index words are not checked: check_synapse_images first");
  if (index_paths.size() < npus || weight_paths.size() < npus)
    throw IndexError(fmt::format("{} NPUs but {} index and {} weight paths", npus,
                                 index_paths.size(), weight_paths.size()));
  // The packing puts each destination in the lines of its NPU, which the plan's grid
  // must hold: a matrix whose neurons run past the grid (not the plan's) is checked for a
  // destination there first (IndexError), before any line is made.
  if (int64_t{m.neuron_num} > g.npu_num * g.neurons_per_npu) tally_rows(m, g);
  const size_t line = line_size(form);
  LineSink sink(plan.rows_per_npu, form);
  pack_rows(m, g, sink);
  for (size_t n = 0; n < npus; ++n)
    if (sink.at[n] != sink.size[n])
      throw RuntimeError(fmt::format("NPU {}: the packing made {} rows where {} were counted",
                                     n, sink.at[n] / line, plan.rows_per_npu[n]));

  // Each image is its index lines, padding to the end of the index region, its rows and
  // (with `padding`) padding to the whole NPU memory: the rows are written from where the
  // packing put them and the padding from one shared run of padding lines.
  const int64_t groups = g.groups();
  const size_t index_lines = static_cast<size_t>(groups / kLineWords);
  const size_t cut = index_region_size(form);
  std::vector<uint32_t> words(static_cast<size_t>(groups));
  std::string index(index_lines * line, '\0');
  ImagePieces image(form);
  for (size_t n = 0; n < npus; ++n) {
    put_index_words(words.data(), plan.counts.data() + static_cast<int64_t>(n) * groups, groups,
                    plan.first_start);
    for (size_t k = 0; k < index_lines; ++k)
      put_line(index.data() + k * line, &words[kLineWords * k], form);
    image.clear();
    image.add(index);
    image.pad_to(kIndexRegionWords / kLineWords);
    image.add({sink.lines[n].get(), sink.size[n]});
    if (padding) image.pad_to(kNpuImageWords / kLineWords);
    image.write_pair(cut, index_paths[n], weight_paths[n]);
    sink.lines[n].reset();
  }
}

// ---- NCU parameter image ----------------------------------------------------------------------

namespace {

constexpr int kGroups = static_cast<int>(chip_sheet::kZk2.ncu_lines);

struct NcuHeader {
  uint32_t word7, word6;
};

NcuHeader enabled_header(int key) {
  uint32_t word7 = ~uint32_t{0} << (32 - key);
  uint32_t word6 = 0;
  constexpr auto kTag = static_cast<uint32_t>(chip_sheet::kZk2.ncu_header_tag);
  for (int i = 0; i < key; ++i) word6 |= kTag << (28 - 4 * i);
  return {word7, word6};
}

// A disabled group keeps only the K = 8 tag word, and only in the binary form.
NcuHeader disabled_header(int key, ImageForm form) {
  return {0, key == 8 && form == ImageForm::Binary ? 0xAAAAAAAAu : 0u};
}

// Two lower-case hexadecimal digits of every byte.
struct HexPairs {
  std::array<char, 512> digits{};
  HexPairs() {
    constexpr char kHex[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      digits[2 * b] = kHex[b >> 4];
      digits[2 * b + 1] = kHex[b & 0xF];
    }
  }
};

// The header words of a group as they stand in its line: binary, word 6 then word 7, each
// little-endian; text, word 7 then word 6, upper-case digits.
std::array<char, 16> header_bytes(const NcuHeader& h, ImageForm form) {
  std::array<char, 16> out{};
  if (form == ImageForm::Binary) {
    for (int b = 0; b < 4; ++b) {
      out[b] = static_cast<char>(h.word6 >> (8 * b));
      out[4 + b] = static_cast<char>(h.word7 >> (8 * b));
    }
  } else {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int d = 0; d < 8; ++d) {
      out[d] = kDigits[(h.word7 >> (28 - 4 * d)) & 0xF];
      out[8 + d] = kDigits[(h.word6 >> (28 - 4 * d)) & 0xF];
    }
  }
  return out;
}

}  // namespace

void write_ncu_images(std::span<const NcuPage> pages,
                      std::span<const std::filesystem::path> paths, int value_bytes,
                      int values_per_group, int key, int64_t group_to_disable, ImageForm form) {
  if (key != 1 && key != 2 && key != 4 && key != 8)
    throw KeyError(std::to_string(key));
  if (value_bytes * values_per_group != 24)
    throw ValueError(fmt::format("{} values of {} bytes do not fill the six words of a group",
                                 values_per_group, value_bytes));
  if (paths.size() != pages.size())
    throw IndexError(fmt::format("{} NCU pages but {} paths", pages.size(), paths.size()));
  const std::array<char, 16> on = header_bytes(enabled_header(key), form),
                             off = header_bytes(disabled_header(key, form), form);
  static const HexPairs pairs;
  const size_t line = line_size(form), vb = static_cast<size_t>(value_bytes);
  const int vpg = values_per_group;
  std::string buf(kGroups * line, '\0');
  for (size_t f = 0; f < pages.size(); ++f) {
    const uint8_t* data = pages[f].data;
    char* p = buf.data();
    for (int g = 0; g < kGroups; ++g, p += line) {
      const char* header = (g < group_to_disable ? off : on).data();
      if (form == ImageForm::Binary) {
        // Words 0 to 5 little-endian are the values from the last to the first, each
        // little-endian in its own width.
        for (int j = vpg - 1, at = 0; j >= 0; --j, at += value_bytes)
          std::memcpy(p + at, data + (static_cast<size_t>(j) * kGroups + g) * vb, vb);
        std::memcpy(p + 24, header, 8);
      } else {
        std::memcpy(p, header, 16);
        char* digit = p + 16;
        for (int j = 0; j < vpg; ++j) {
          const uint8_t* v = data + (static_cast<size_t>(j) * kGroups + g) * vb;
          for (size_t b = vb; b-- > 0; digit += 2) std::memcpy(digit, &pairs.digits[2 * v[b]], 2);
        }
        p[64] = '\n';
      }
    }
    write_file_atomically(paths[f], buf);
  }
}

// ---- capacity -----------------------------------------------------------------------------------

namespace {

constexpr double kBitsPerKB = 8192;
constexpr double kIndexSpace = 128 * kBitsPerKB;
constexpr double kWeightSpace = 1280 * kBitsPerKB;
constexpr double kBitsPerRow = 256;

}  // namespace

double weight_available_bits(const CapacityGeometry& g) {
  const double index_per_neuron = 32.0 / (g.group_size * g.base);
  const double index = index_per_neuron * static_cast<double>(g.tile_layout) *
                       static_cast<double>(g.neurons_per_tile);
  const double index_in_weight = index - kIndexSpace > 0 ? index - kIndexSpace : 0;
  return kWeightSpace - index_in_weight;
}

std::vector<int64_t> npus_over_capacity(std::span<const int64_t> rows_per_npu,
                                        const CapacityGeometry& g) {
  const double available = weight_available_bits(g);
  std::vector<int64_t> over;
  for (size_t n = 0; n < rows_per_npu.size(); ++n)
    if (static_cast<double>(rows_per_npu[n]) * kBitsPerRow > available)
      over.push_back(static_cast<int64_t>(n));
  return over;
}

WeightLog weight_log(std::span<const int64_t> rows_per_npu, const CapacityGeometry& g) {
  std::vector<int64_t> per_tile;
  constexpr auto kTile = static_cast<size_t>(kNpusPerTile);
  for (size_t i = 0; i < rows_per_npu.size(); i += kTile) {
    int64_t sum = 0;
    for (size_t k = i; k < std::min(i + kTile, rows_per_npu.size()); ++k) sum += rows_per_npu[k];
    per_tile.push_back(sum);
  }
  if (per_tile.empty())
    throw ValueError("zero-size array to reduction operation maximum which has no identity");
  if (static_cast<int64_t>(per_tile.size()) != g.n_row * g.n_col)
    throw ValueError(fmt::format("cannot reshape array of size {} into shape ({},{})",
                                 per_tile.size(), g.n_row, g.n_col));
  WeightLog out;
  const int64_t busiest = *std::max_element(per_tile.begin(), per_tile.end());
  out.syn_calcu_tw = static_cast<int64_t>(std::ceil(static_cast<double>(busiest) / 4 * 30));
  int64_t total = 0;
  for (int64_t t : per_tile) total += t;
  const double fanout = static_cast<double>(total) / static_cast<double>(g.neuron_num);
  out.pieces.push_back("-----------Weight-----------\n");
  out.pieces.push_back(fmt::format("nConn total: {}, corresponding fanout: {}\n", total,
                                   py_format_fixed(fanout, 2)));
  out.pieces.push_back("nConn in each tile: \n");
  for (int64_t r = 0; r < g.n_row; ++r) {
    std::span<const int64_t> row(per_tile.data() + r * g.n_col, static_cast<size_t>(g.n_col));
    out.pieces.push_back(numpy_int_array_text(row) + "\n");
  }
  out.pieces.back() += "\n";
  return out;
}

}  // namespace vexakit::zk2
