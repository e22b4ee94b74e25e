#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qk {

// A map from strings to small values, for many lookups of long keys (web
// addresses) on a hot path. The keys lie side by side in one string; the
// slots, probed one after the other, hold each key's hash, its place and its
// value. A lookup reads a slot or two and the key's bytes, where a node-based
// map reads a bucket, one or two nodes and a key allocated apart, each likely
// a cache miss. Growing moves the slots by their hashes and never reads a key.
// A reference to a value stays valid until the next key is added.
template <typename Value>
class FlatStringMap {
public:
    // The value of `key`, value-initialised when the key is new.
    Value& operator[](std::string_view key) {
        if ((m_size + 1) * 2 > m_slots.size()) grow();
        const std::uint64_t hash = hashOf(key);
        Slot& slot = m_slots[slotFor(key, hash)];
        if (slot.length == Empty) {
            // Places are 32-bit: 4 GB of keys is far beyond any run.
            if (m_keys.size() + key.size() >= Empty) throw std::length_error("FlatStringMap: too many keys");
            slot.hash = hash;
            slot.offset = static_cast<std::uint32_t>(m_keys.size());
            slot.length = static_cast<std::uint32_t>(key.size());
            m_keys += key;
            ++m_size;
        }
        return slot.value;
    }

    [[nodiscard]] const Value* find(std::string_view key) const {
        if (m_slots.empty()) return nullptr;
        const Slot& slot = m_slots[slotFor(key, hashOf(key))];
        return slot.length == Empty ? nullptr : &slot.value;
    }

    [[nodiscard]] std::size_t size() const { return m_size; }

    void clear() {
        m_slots.clear();
        m_keys.clear();
        m_size = 0;
    }

private:
    static constexpr std::uint32_t Empty = std::numeric_limits<std::uint32_t>::max();

    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t offset = 0;  // of the key in m_keys
        std::uint32_t length = Empty;
        Value value{};
    };

    static std::uint64_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

    // The slot holding `key`, or the empty one where it belongs.
    std::size_t slotFor(std::string_view key, std::uint64_t hash) const {
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = m_slots[at];
            if (slot.length == Empty) return at;
            if (slot.hash == hash && std::string_view(m_keys).substr(slot.offset, slot.length) == key) return at;
        }
    }

    // Twice the slots, at least 64; at most half of them are ever taken.
    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(64, m_slots.size() * 2));
        old.swap(m_slots);
        const std::size_t mask = m_slots.size() - 1;
        for (Slot& slot : old) {
            if (slot.length == Empty) continue;
            std::size_t at = slot.hash & mask;
            while (m_slots[at].length != Empty) at = (at + 1) & mask;
            m_slots[at] = std::move(slot);
        }
    }

    std::vector<Slot> m_slots;  // a power of two of them, or none
    std::string m_keys;
    std::size_t m_size = 0;
};

}  // namespace qk
