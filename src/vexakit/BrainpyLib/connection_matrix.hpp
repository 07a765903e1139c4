// The network's synapses in compressed-row form over absolute neuron ids: row s holds
// the synapses of source neuron s, in the order the network defines them (destinations
// in the order they were first written for that source). Built once from arrays that
// the extraction computes; every lookup afterwards is O(1) per row and allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vexakit {

// How the 32 bits of one synapse value are read.
enum class SynapseValueKind : uint8_t {
  Float32 = 0,  // single-precision weight
  UInt32 = 1,   // unsigned integer weight (integer-weighted generated connectivity)
};

struct ConnectionMatrix {
  uint32_t neuron_num = 0;
  std::vector<uint32_t> indptr;   // neuron_num + 1 offsets into indices/values
  std::vector<uint32_t> indices;  // destination of each synapse
  std::vector<uint32_t> values;   // 32-bit pattern of each synapse value
  std::vector<uint8_t> kinds;     // kind of each synapse; empty when all share `kind`
  SynapseValueKind kind = SynapseValueKind::Float32;
  std::vector<uint32_t> sources;  // sources with synapses, in the order of their first one

  // Validates the arrays (ValueError naming the fault) and prepares the lookups.
  static ConnectionMatrix build(uint32_t neuron_num, std::vector<uint32_t> indptr,
                                std::vector<uint32_t> indices, std::vector<uint32_t> values,
                                std::vector<uint8_t> kinds, SynapseValueKind kind,
                                std::vector<uint32_t> sources);

  // Merges synapse writes, in the order the network makes them, into rows: a repeated
  // (source, destination) keeps its first place and holds the sum of its values (what a
  // network's layers add for synapses that share a pair; both of one kind, ValueError
  // otherwise; integers whose sum leaves 32 bits, OverflowError); sources are listed in
  // the order of their first write. `kinds` holds one kind per write, or is empty when
  // every write has `kind`. O(writes + neuron_num), no allocation per synapse.
  static ConnectionMatrix from_writes(uint32_t neuron_num, std::span<const uint32_t> sources,
                                      std::span<const uint32_t> destinations,
                                      std::span<const uint32_t> values,
                                      std::span<const uint8_t> kinds, SynapseValueKind kind);

  // One projection's synapses as the network holds them: either a compressed-row layer
  // (local rows of sources, local destination ids, one weight for all or one a synapse,
  // as a double, float or double array) placed at the first ids of its populations, or
  // a list of writes over absolute ids with 32-bit values of one kind.
  struct Part {
    // A layer: row r (source src0 + r) holds the synapses indptr[r] .. indptr[r + 1] - 1.
    uint32_t src0 = 0, dst0 = 0;
    // Its destination ids lie below this as well (its postsynaptic population's size).
    uint32_t dst_count = UINT32_MAX;
    std::vector<int64_t> indptr;
    std::span<const int32_t> indices;
    double weight = 0.0;                // when both spans below are empty
    std::span<const float> float_weights;
    std::span<const double> double_weights;
    // Writes (when indptr is empty): absolute ids and 32-bit values of `kind`.
    std::span<const uint32_t> sources, destinations, values;
    SynapseValueKind kind = SynapseValueKind::Float32;
  };
  // Merges the parts as from_writes merges writes, in the parts' order (a layer writes its
  // rows in order): a layer's weights rounded to single precision once, NumPy's way (to
  // nearest, past the range to an infinity, which the holder then refuses). No array per
  // synapse is made besides the holder's own. ValueError for a layer whose arrays do not
  // fit together or whose ids leave 0..neuron_num - 1 (or its destination ids
  // 0..dst_count - 1).
  static ConnectionMatrix from_parts(uint32_t neuron_num, std::span<const Part> parts);

  size_t size() const { return indices.size(); }
  bool has_row(uint32_t source) const {
    return source < neuron_num && indptr[source] != indptr[source + 1];
  }
  // Synapse positions [begin, end) of a source; empty for an unknown source.
  std::pair<size_t, size_t> row(uint32_t source) const;
  std::span<const uint32_t> destinations(uint32_t source) const;
  // Position of the synapse (source, destination), if there is one.
  std::optional<size_t> find(uint32_t source, uint32_t destination) const;
  SynapseValueKind kind_at(size_t pos) const {
    return kinds.empty() ? kind : static_cast<SynapseValueKind>(kinds[pos]);
  }
  float float_at(size_t pos) const;
  // Within each row, the positions of its synapses ordered by destination; empty when
  // every row is already in destination order (then a row is searched directly). Made by
  // the first lookup that needs it, not with the matrix: a build walks the rows as they are.
  const std::vector<uint32_t>& by_destination() const;

 private:
  struct Lookup;
  // Shared by copies of the matrix, which hold the same rows.
  std::shared_ptr<Lookup> lookup_;
  static ConnectionMatrix assembled(uint32_t neuron_num, std::vector<uint32_t> indptr,
                                    std::vector<uint32_t> indices, std::vector<uint32_t> values,
                                    std::vector<uint8_t> kinds, SynapseValueKind kind,
                                    std::vector<uint32_t> sources);
};

// The least and the greatest of `ids`, read once (for a list of ids checked against its
// population); nullopt for none.
std::optional<std::pair<int32_t, int32_t>> id_bounds(std::span<const int32_t> ids);

}  // namespace vexakit
