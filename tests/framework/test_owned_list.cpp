/*
 * Checks how a list that owns its elements makes, keeps and frees them, and what it asserts on a
 * bad index or count. Tracked elements write to one shared log as they come and go, so a test
 * reads the order of lifetimes from the log and an element's identity from its serial or address.
 * Tests that look at a single step clear the log after their setup, so that only that step shows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect_assertion.h"
#include "owned_list.h"

namespace {

// Records the order in which elements are made and freed.
struct Tracked {
    static inline std::vector<std::string> events;
    static inline int made = 0;
    int serial;
    Tracked() : serial(made++) { events.push_back("make " + std::to_string(serial)); }
    ~Tracked() { events.push_back("free " + std::to_string(serial)); }
};

// The two numbers are the lines an assertion reports: 10 for a negative index, 11 for one at or
// above the count.
constexpr IndexCheckSite Site = {"TOwner.GetItem", "mItemCount", "unit_TOwner", 10, 11};
constexpr CountCheckSite CountSite = {"TOwner.SetItemCount", "ParaItemCount", "unit_TOwner", 20};

class OwnedListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log and counter are static and outlive each test, so without this reset the serials
        // and events of an earlier test would leak in.
        Tracked::events.clear();
        Tracked::made = 0;
    }
    OwnedList<Tracked> list{Site, CountSite};
};

TEST_F(OwnedListTest, GrowsWithFreshObjectsAndShrinksFromTheTopKeepingTheRest) {
    list.SetCount(3);
    ASSERT_EQ(list.Count(), 3);
    Tracked* first = &list.At(0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list.At(i).serial, i);
    Tracked::events.clear();

    list.SetCount(1);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(Tracked::events, (std::vector<std::string>{"free 2", "free 1"}));
    EXPECT_EQ(&list.At(0), first);

    Tracked::events.clear();
    list.SetCount(1);
    EXPECT_TRUE(Tracked::events.empty());

    list.SetCount(2);
    EXPECT_EQ(&list.At(0), first);
    // Serials 0 to 2 were used by the first growth, so 3 proves a new object, not a revived one.
    EXPECT_EQ(list.At(1).serial, 3);
}

TEST_F(OwnedListTest, ClearFreesFromIndexZeroUpward) {
    list.SetCount(3);
    Tracked::events.clear();
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(Tracked::events, (std::vector<std::string>{"free 0", "free 1", "free 2"}));
}

TEST_F(OwnedListTest, DestroyingTheListFreesItsObjects) {
    {
        OwnedList<Tracked> local{Site, CountSite};
        local.SetCount(2);
    }
    // The fixture's own list is still empty here and adds no events.
    EXPECT_EQ(Tracked::events, (std::vector<std::string>{"make 0", "make 1", "free 0", "free 1"}));
}

TEST_F(OwnedListTest, IndexChecksNameOperationIndexCountUnitAndLine) {
    list.SetCount(2);
    ExpectAssertion([&] { list.At(-1); }, "TOwner.GetItem: ParaIndex(-1) >= 0", "unit_TOwner", 10);
    ExpectAssertion([&] { list.At(2); }, "TOwner.GetItem: ParaIndex(2) < mItemCount(2)", "unit_TOwner", 11);
    EXPECT_EQ(list.At(1).serial, 1);
    list.SetCount(0);
    ExpectAssertion([&] { list.At(0); }, "TOwner.GetItem: ParaIndex(0) < mItemCount(0)", "unit_TOwner", 11);
}

TEST_F(OwnedListTest, NegativeCountIsRefusedAndChangesNothing) {
    list.SetCount(2);
    Tracked::events.clear();
    ExpectAssertion([&] { list.SetCount(-1); }, "TOwner.SetItemCount: ParaItemCount(-1) >= 0", "unit_TOwner", 20);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_TRUE(Tracked::events.empty());
}

}  // namespace
