#include "vexakit/BrainpyLib/connection_matrix.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "vexakit/support/errors.hpp"

namespace vexakit {

namespace {

void check_shape(const ConnectionMatrix& m) {
  if (m.indptr.size() != static_cast<size_t>(m.neuron_num) + 1)
    throw ValueError(fmt::format("indptr holds {} offsets, expected neuron_num + 1 = {}",
                                 m.indptr.size(), static_cast<size_t>(m.neuron_num) + 1));
  if (m.indptr.front() != 0) throw ValueError("indptr must start at 0");
  if (m.indptr.back() != m.indices.size())
    throw ValueError(fmt::format("indptr ends at {} but there are {} synapses",
                                 m.indptr.back(), m.indices.size()));
  if (m.values.size() != m.indices.size())
    throw ValueError(fmt::format("{} values for {} synapses", m.values.size(), m.indices.size()));
  if (!m.kinds.empty() && m.kinds.size() != m.indices.size())
    throw ValueError(fmt::format("{} value kinds for {} synapses", m.kinds.size(),
                                 m.indices.size()));
  if (!std::is_sorted(m.indptr.begin(), m.indptr.end()))
    throw ValueError("indptr must not decrease");
  for (uint32_t d : m.indices)
    if (d >= m.neuron_num)
      throw ValueError(fmt::format("destination {} outside 0..{}", d, m.neuron_num));
  for (uint8_t k : m.kinds)
    if (k > static_cast<uint8_t>(SynapseValueKind::UInt32))
      throw ValueError(fmt::format("unknown synapse value kind {}", k));
}

// Every source with synapses is listed once, and no other.
void check_sources(const ConnectionMatrix& m) {
  size_t with_rows = 0;
  for (uint32_t s = 0; s < m.neuron_num; ++s) with_rows += m.has_row(s);
  if (m.sources.size() != with_rows)
    throw ValueError(fmt::format("{} sources listed, {} have synapses", m.sources.size(),
                                 with_rows));
  std::vector<bool> seen(m.neuron_num, false);
  for (uint32_t s : m.sources) {
    if (s >= m.neuron_num || !m.has_row(s))
      throw ValueError(fmt::format("source {} is listed but has no synapses", s));
    if (seen[s]) throw ValueError(fmt::format("source {} is listed twice", s));
    seen[s] = true;
  }
}

// Every single-precision weight is a finite number: a chip adds no NaN or infinity, and
// every road to a store (the extraction, a plain mapping, a holder made by hand) ends here.
void check_weights(const ConnectionMatrix& m) {
  for (uint32_t s = 0; s < m.neuron_num; ++s)
    for (size_t p = m.indptr[s]; p < m.indptr[s + 1]; ++p)
      if (m.kind_at(p) == SynapseValueKind::Float32 && !std::isfinite(m.float_at(p)))
        throw ValueError(fmt::format("synapse {} -> {}: weight {} is not a finite number", s,
                                     m.indices[p], m.float_at(p)));
}

SynapseValueKind kind_of(uint8_t k) {
  if (k > static_cast<uint8_t>(SynapseValueKind::UInt32))
    throw ValueError(fmt::format("unknown synapse value kind {}", k));
  return static_cast<SynapseValueKind>(k);
}

// The value of a pair written again: the sum of its weights, as a network's layers add
// the weights of synapses that share a pair in every step. Single-precision weights are
// added in single precision, in write order; integer weights as 32-bit words, whose sum
// must fit in 32 bits read either as unsigned or as signed integers.
uint32_t summed(uint32_t s, uint32_t d, uint32_t held, uint32_t more, SynapseValueKind a,
                SynapseValueKind b) {
  if (a != b)
    throw ValueError(fmt::format(
        "synapse ({}, {}) is given twice, with a single-precision and an integer weight: "
        "their sum has no one kind",
        s, d));
  if (a == SynapseValueKind::Float32)
    return std::bit_cast<uint32_t>(std::bit_cast<float>(held) + std::bit_cast<float>(more));
  const uint64_t as_unsigned = uint64_t{held} + more;
  const int64_t as_signed = int64_t{static_cast<int32_t>(held)} + static_cast<int32_t>(more);
  if (as_unsigned > UINT32_MAX && (as_signed < INT32_MIN || as_signed > INT32_MAX))
    throw OverflowError(fmt::format(
        "synapse ({}, {}) is given twice, with integer weights whose sum does not fit in 32 "
        "bits",
        s, d));
  return static_cast<uint32_t>(as_unsigned);
}

}  // namespace

ConnectionMatrix ConnectionMatrix::build(uint32_t neuron_num, std::vector<uint32_t> indptr,
                                         std::vector<uint32_t> indices,
                                         std::vector<uint32_t> values,
                                         std::vector<uint8_t> kinds, SynapseValueKind kind,
                                         std::vector<uint32_t> sources) {
  ConnectionMatrix m;
  m.neuron_num = neuron_num;
  m.indptr = std::move(indptr);
  m.indices = std::move(indices);
  m.values = std::move(values);
  m.kinds = std::move(kinds);
  m.kind = kind;
  m.sources = std::move(sources);
  check_shape(m);
  check_sources(m);
  check_weights(m);

  bool sorted = true;
  for (uint32_t s = 0; s < neuron_num && sorted; ++s)
    sorted = std::is_sorted(m.indices.begin() + m.indptr[s], m.indices.begin() + m.indptr[s + 1]);
  if (!sorted) {
    m.by_destination.resize(m.indices.size());
    for (uint32_t s = 0; s < neuron_num; ++s) {
      auto first = m.by_destination.begin() + m.indptr[s];
      auto last = m.by_destination.begin() + m.indptr[s + 1];
      std::iota(first, last, m.indptr[s]);
      std::sort(first, last, [&](uint32_t a, uint32_t b) { return m.indices[a] < m.indices[b]; });
    }
  }
  // One value per (source, destination): a repeated pair would make lookups ambiguous.
  for (uint32_t s = 0; s < neuron_num; ++s) {
    for (size_t p = m.indptr[s] + 1; p < m.indptr[s + 1]; ++p) {
      uint32_t a = sorted ? p - 1 : m.by_destination[p - 1];
      uint32_t b = sorted ? p : m.by_destination[p];
      if (m.indices[a] == m.indices[b])
        throw ValueError(fmt::format("synapse ({}, {}) is given twice", s, m.indices[b]));
    }
  }
  return m;
}

ConnectionMatrix ConnectionMatrix::from_writes(uint32_t neuron_num,
                                               std::span<const uint32_t> sources,
                                               std::span<const uint32_t> destinations,
                                               std::span<const uint32_t> values,
                                               std::span<const uint8_t> kinds,
                                               SynapseValueKind kind) {
  const size_t n_writes = sources.size();
  if (destinations.size() != n_writes || values.size() != n_writes)
    throw ValueError(fmt::format("{} sources, {} destinations and {} values do not match",
                                 n_writes, destinations.size(), values.size()));
  if (!kinds.empty() && kinds.size() != n_writes)
    throw ValueError(fmt::format("{} value kinds for {} writes", kinds.size(), n_writes));
  if (n_writes >= UINT32_MAX) throw OverflowError("too many synapses for 32-bit offsets");
  constexpr uint32_t kNone = UINT32_MAX;

  // Counting pass: writes per source and each source's first write.
  std::vector<uint32_t> start(static_cast<size_t>(neuron_num) + 1, 0);
  std::vector<uint32_t> first_write(neuron_num, kNone);
  for (size_t w = 0; w < n_writes; ++w) {
    uint32_t s = sources[w], d = destinations[w];
    if (s >= neuron_num) throw ValueError(fmt::format("source {} outside 0..{}", s, neuron_num));
    if (d >= neuron_num)
      throw ValueError(fmt::format("destination {} outside 0..{}", d, neuron_num));
    if (first_write[s] == kNone) first_write[s] = static_cast<uint32_t>(w);
    ++start[s + 1];
  }
  std::partial_sum(start.begin(), start.end(), start.begin());

  // Stable bucket of the write numbers by source.
  std::vector<uint32_t> bucket(n_writes);
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (size_t w = 0; w < n_writes; ++w) bucket[fill[sources[w]]++] = static_cast<uint32_t>(w);
  }

  // Per row: the first write of a destination takes a place, later ones its value.
  std::vector<uint32_t> indptr(static_cast<size_t>(neuron_num) + 1, 0);
  std::vector<uint32_t> indices, out_values;
  std::vector<uint8_t> out_kinds;
  indices.reserve(n_writes);
  out_values.reserve(n_writes);
  if (!kinds.empty()) out_kinds.reserve(n_writes);
  std::vector<uint32_t> place(neuron_num, kNone);
  for (uint32_t s = 0; s < neuron_num; ++s) {
    const size_t row_begin = indices.size();
    for (uint32_t b = start[s]; b < start[s + 1]; ++b) {
      const uint32_t w = bucket[b], d = destinations[w];
      if (place[d] == kNone) {
        place[d] = static_cast<uint32_t>(indices.size());
        indices.push_back(d);
        out_values.push_back(values[w]);
        if (!kinds.empty()) out_kinds.push_back(kinds[w]);
      } else {
        out_values[place[d]] = summed(s, d, out_values[place[d]], values[w],
                                      kinds.empty() ? kind : kind_of(out_kinds[place[d]]),
                                      kinds.empty() ? kind : kind_of(kinds[w]));
      }
    }
    for (size_t p = row_begin; p < indices.size(); ++p) place[indices[p]] = kNone;
    indptr[s + 1] = static_cast<uint32_t>(indices.size());
  }
  bucket = {};
  place = {};

  std::vector<uint32_t> listed;
  for (uint32_t s = 0; s < neuron_num; ++s)
    if (first_write[s] != kNone) listed.push_back(s);
  std::sort(listed.begin(), listed.end(),
            [&](uint32_t a, uint32_t b) { return first_write[a] < first_write[b]; });
  indices.shrink_to_fit();
  out_values.shrink_to_fit();
  out_kinds.shrink_to_fit();
  return build(neuron_num, std::move(indptr), std::move(indices), std::move(out_values),
               std::move(out_kinds), kind, std::move(listed));
}

std::pair<size_t, size_t> ConnectionMatrix::row(uint32_t source) const {
  if (source >= neuron_num) return {0, 0};
  return {indptr[source], indptr[source + 1]};
}

std::span<const uint32_t> ConnectionMatrix::destinations(uint32_t source) const {
  auto [b, e] = row(source);
  return std::span<const uint32_t>(indices.data() + b, e - b);
}

std::optional<size_t> ConnectionMatrix::find(uint32_t source, uint32_t destination) const {
  auto [b, e] = row(source);
  if (b == e) return std::nullopt;
  if (by_destination.empty()) {
    auto first = indices.begin() + b, last = indices.begin() + e;
    auto it = std::lower_bound(first, last, destination);
    if (it == last || *it != destination) return std::nullopt;
    return static_cast<size_t>(it - indices.begin());
  }
  auto first = by_destination.begin() + b, last = by_destination.begin() + e;
  auto it = std::lower_bound(first, last, destination,
                             [&](uint32_t pos, uint32_t d) { return indices[pos] < d; });
  if (it == last || indices[*it] != destination) return std::nullopt;
  return static_cast<size_t>(*it);
}

float ConnectionMatrix::float_at(size_t pos) const { return std::bit_cast<float>(values[pos]); }

}  // namespace vexakit
