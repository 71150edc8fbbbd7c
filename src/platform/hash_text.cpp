#include "platform/hash_text.hpp"

#include <atomic>
#include <random>
#include <tuple>

#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"

namespace kz {

std::uint64_t hash_text(std::string_view text) {
  return absl::Hash<absl::string_view>{}(absl::string_view(text.data(), text.size()));
}

std::uint64_t hash_text(std::string_view text, std::uint64_t seed) {
  return absl::Hash<std::tuple<std::uint64_t, absl::string_view>>{}(
      std::make_tuple(seed, absl::string_view(text.data(), text.size())));
}

std::uint64_t random_table_seed() {
  // One draw from the system's entropy per process, then a counter: cheap
  // enough for every table, and never the same seed twice in a process.
  static const std::uint64_t base = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  static std::atomic<std::uint64_t> counter{0};
  // SplitMix64 over the counter spreads consecutive seeds over all 64 bits.
  return mix_bits(base + counter.fetch_add(1, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ULL);
}

}  // namespace kz
