// The registry lists: list_contains answers from what it remembers only while no list changed, so
// a record taken off, moved to another list, or cleared away is never reported on its old list.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <utility>

#include "common/list.h"

namespace {

struct Node {
    Node* next = nullptr;
    int id = 0;
};

TEST(CommonList, RememberedAnswersEndWithAnyChange) {
    std::array<Node, 6> nodes{};
    Node* a = nullptr;
    Node* b = nullptr;
    for (Node& n : nodes) list_push(&a, &n);
    Node* deep = &nodes[0];  // the last of the list: found by the walk, then remembered
    EXPECT_EQ(list_contains(&a, deep), 1);
    EXPECT_EQ(list_contains(&a, deep), 1);
    EXPECT_EQ(list_contains(&b, deep), 0);

    EXPECT_EQ(list_remove(&a, deep), 1);  // taken off
    EXPECT_EQ(list_contains(&a, deep), 0);

    list_push(&b, deep);  // the same address on another list
    EXPECT_EQ(list_contains(&a, deep), 0);
    EXPECT_EQ(list_contains(&b, deep), 1);

    EXPECT_EQ(list_contains(&a, &nodes[1]), 1);
    list_clear(&a);
    EXPECT_EQ(list_contains(&a, &nodes[1]), 0);
    EXPECT_EQ(list_contains(&a, static_cast<Node*>(nullptr)), 0);
    EXPECT_EQ(list_contains(&b, static_cast<Node*>(nullptr)), 0);
}

// Many records on a few lists, pushed, removed and moved in a fixed pseudo-random order; after
// every step each list is asked about every record and must answer as a set of its members does.
TEST(CommonList, AnswersMatchTheMembersThroughManyChanges) {
    constexpr int kLists = 4;
    constexpr int kNodes = 48;
    std::array<Node*, kLists> heads{};
    std::array<Node, kNodes> nodes{};
    std::array<int, kNodes> on{};  // the list a node is on, -1 for none
    on.fill(-1);
    std::set<std::pair<int, int>> model;
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) & 0x7FFF);
    };
    for (int step = 0; step < 3000; ++step) {
        const int n = next() % kNodes;
        const int l = next() % kLists;
        if (on[n] >= 0) {
            ASSERT_EQ(list_remove(&heads[on[n]], &nodes[n]), 1);
            model.erase({on[n], n});
            on[n] = -1;
        }
        if (next() % 3 != 0) {
            list_push(&heads[l], &nodes[n]);
            model.insert({l, n});
            on[n] = l;
        }
        for (int q = 0; q < kLists; ++q) {
            for (int m = 0; m < kNodes; ++m) {
                const std::int16_t want = model.count({q, m}) != 0 ? 1 : 0;
                ASSERT_EQ(list_contains(&heads[q], &nodes[m]), want) << "step " << step << " list " << q << " node " << m;
            }
        }
    }
}

}  // namespace
