#include "platform/name_table.hpp"

#include <cstdint>
#include <cstring>
#include <new>

namespace kz {

namespace {

// Whether two texts are equal; names are short, and a library call per
// comparison costs more than comparing them here, a word or two at a time.
bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  auto load = [](const char* at, std::size_t bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, bytes);
    return word;
  };
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8 && n <= 16) return load(p, 8) == load(q, 8) && load(p + n - 8, 8) == load(q + n - 8, 8);
  if (n >= 4 && n < 8) return load(p, 4) == load(q, 4) && load(p + n - 4, 4) == load(q + n - 4, 4);
  return a == b;
}

}  // namespace

NameTable::Id NameTable::Set::find(std::string_view text, std::uint64_t hash) const {
  if (slots.empty()) return npos;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const std::uint32_t slot = slots[s];
    if (slot == 0) return npos;
    if (hashes[slot - 1] == hash && same_text(texts[slot - 1], text)) return slot - 1;
  }
}

NameTable::Id NameTable::Set::insert(std::string_view text, std::uint64_t hash) {
  if (2 * (texts.size() + 1) > slots.size()) grow();
  const std::size_t mask = slots.size() - 1;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const std::uint32_t slot = slots[s];
    if (slot == 0) {
      // Numbers stay below npos, which means "no name".
      if (texts.size() >= npos - 1) throw std::bad_alloc();
      texts.push_back(text);
      hashes.push_back(hash);
      slots[s] = static_cast<std::uint32_t>(texts.size());
      return static_cast<Id>(texts.size() - 1);
    }
    if (hashes[slot - 1] == hash && same_text(texts[slot - 1], text)) return slot - 1;
  }
}

void NameTable::Set::grow() {
  // Room for the texts first: a failed allocation leaves the set as it was.
  texts.reserve(texts.size() + 1);
  hashes.reserve(hashes.size() + 1);
  std::vector<std::uint32_t> bigger(std::max<std::size_t>(16, slots.size() * 2), 0);
  const std::size_t mask = bigger.size() - 1;
  for (std::size_t id = 0; id < texts.size(); ++id) {
    std::size_t s = hashes[id] & mask;
    while (bigger[s] != 0) s = (s + 1) & mask;
    bigger[s] = static_cast<std::uint32_t>(id + 1);
  }
  slots.swap(bigger);
}

}  // namespace kz
