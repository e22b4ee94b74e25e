#include "platform/flat_string_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>

namespace qk {
namespace {

// Keys as the task table makes them: long, alike at the front, some of them
// prefixes of others, the empty key among them. The map must agree with a
// node-based one through many growths, values kept as they were set.
TEST(FlatStringMapTest, AgreesWithANodeMapThroughEveryGrowth) {
    FlatStringMap<std::uint32_t> map;
    std::unordered_map<std::string, std::uint32_t> expected;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, 5999);
    auto keyOf = [](int n) {
        std::string key = "1http://example.com/blog/2024/" + std::to_string(n % 3000);
        if (n >= 3000) key += "/index.html";  // the shorter key is a prefix of this one
        return n == 0 ? std::string() : key;
    };
    for (std::uint32_t round = 1; round <= 20000; ++round) {
        const std::string key = keyOf(pick(random));
        if (round % 3 == 0) {
            const std::uint32_t* found = map.find(key);
            const auto known = expected.find(key);
            ASSERT_EQ(known != expected.end(), found != nullptr) << key;
            if (found) {
                ASSERT_EQ(known->second, *found) << key;
            }
        } else {
            map[key] += round;
            expected[key] += round;
        }
    }
    EXPECT_EQ(expected.size(), map.size());
    for (const auto& [key, value] : expected) {
        const std::uint32_t* found = map.find(key);
        ASSERT_NE(nullptr, found) << key;
        EXPECT_EQ(value, *found) << key;
    }
    EXPECT_EQ(nullptr, map.find("1http://example.com/blog/2024/"));

    map.clear();
    EXPECT_EQ(0u, map.size());
    EXPECT_EQ(nullptr, map.find(keyOf(1)));
    EXPECT_EQ(0u, map[keyOf(1)]);
}

}  // namespace
}  // namespace qk
