#include "vexakit/BrainpyLib/connection_matrix.hpp"

#include <algorithm>
#include <bit>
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
