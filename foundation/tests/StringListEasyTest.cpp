/*
 * Tests for CStringListEasy. GetStringAt, as member and as free function, gives "" for -1 or any
 * position past the end, where RemoveAt returns false and operator[] throws std::out_of_range.
 * AddHead and AddTail keep their order through iteration. RemoveStringFromList removes only the
 * first case-sensitive match, and AppendStringList onto the list itself adds each of the original
 * items exactly once.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/StringListEasy.h"

TEST(StringListEasy, PositionsThatDoNotExistGiveEmptyText) {
    CStringListEasy list{"a", "b"};
    for (int index : {-1, 2, 1000}) {
        EXPECT_EQ(list.GetStringAt(index), "") << index;
        EXPECT_EQ(GetStringAt(list, index), "") << index;
        EXPECT_FALSE(list.RemoveAt(index)) << index;
    }
    EXPECT_EQ(GetStringAt(list, 1), "b");
    EXPECT_EQ(list.GetCount(), 2);
    // Unlike GetStringAt, operator[] throws for a position that does not exist.
    EXPECT_THROW(list[2], std::out_of_range);
    EXPECT_EQ(GetFirstString(CStringListEasy{}), "");
}

TEST(StringListEasy, AddRemoveAndIterateInOrder) {
    CStringListEasy list;
    EXPECT_TRUE(list.IsEmpty());
    list.AddTail("b");
    list.AddTail("c");
    list.AddHead("a");
    EXPECT_EQ(GetFirstString(list), "a");
    std::vector<std::string> seen(list.begin(), list.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));

    EXPECT_TRUE(list.RemoveAt(1));
    EXPECT_EQ(list, (CStringListEasy{"a", "c"}));
    list.RemoveAll();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetCount(), 0);
}

TEST(StringListEasy, RemoveStringFromListTakesOnlyTheFirstExactMatch) {
    CStringListEasy list{"x@a.de", "X@A.DE", "y@b.de", "x@a.de"};
    RemoveStringFromList(list, "x@a.de");
    EXPECT_EQ(list, (CStringListEasy{"X@A.DE", "y@b.de", "x@a.de"}));
    RemoveStringFromList(list, "missing");
    EXPECT_EQ(list.GetCount(), 3);
}

TEST(StringListEasy, AppendStringListKeepsOrderAlsoOntoItself) {
    CStringListEasy first{"test0", "test1", "test2"};
    CStringListEasy second{"test0", "test1", "test2"};
    AppendStringList(first, second);
    EXPECT_EQ(first, (CStringListEasy{"test0", "test1", "test2", "test0", "test1", "test2"}));
    EXPECT_EQ(second.GetCount(), 3);

    // Appending a list to itself adds its three items once, giving the same six items as `first`.
    AppendStringList(second, second);
    EXPECT_EQ(second, first);
}
