/*
 * Unit tests for the CRMArray container, plus one CRMObject case, using GoogleTest. Plain int
 * arrays check the capacity growth schedule, the SetSize rules and zero-filling of new slots.
 * Arrays of Tracked, under the RMArrayTracked fixture, count constructions and destructions, so
 * each insert, remove, copy and self-referencing add is checked for extra, lost or doubled
 * destruction. The fixture clears the counters before each test and requires zero live objects
 * afterwards, so every Tracked array must go out of scope inside its test body. CRMString arrays
 * check that non-trivial elements survive relocation, and SortItems and ItemPresent are driven
 * with void-pointer comparators and equality lambdas.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "Common/RMArray.h"
#include "Common/RMString.h"

namespace {

// Counts live objects and checks that every slot was zero-filled and constructed
// before use and destroyed exactly once.
struct Tracked {
    // Incremented by every constructor, including the copy constructor; live() subtracts the
    // destructor count from it.
    static int constructed;
    static int destroyed;
    static int live() { return constructed - destroyed; }
    static void reset() { constructed = destroyed = 0; }

    int value;
    int guard;  // 0x5A5A while the object is alive

    // The default value -1 marks a slot the container default-constructed, as in the InsertAt and
    // SetAtGrow gap cases.
    Tracked() : value(-1), guard(0x5A5A) { ++constructed; }
    Tracked(int v) : value(v), guard(0x5A5A) { ++constructed; }
    Tracked(const Tracked& o) : value(o.value), guard(0x5A5A) { ++constructed; }
    // Assignment leaves the counters alone; the guard check fails if the container assigns into
    // memory it never constructed, because such memory would not hold 0x5A5A.
    Tracked& operator=(const Tracked& o)
    {
        EXPECT_EQ(guard, 0x5A5A) << "assignment into a slot that was never constructed";
        value = o.value;
        return *this;
    }
    ~Tracked()
    {
        EXPECT_EQ(guard, 0x5A5A) << "destroying a slot twice or never constructed";
        // Clearing the guard makes a second destructor call on the same slot fail the check above.
        guard = 0;
        ++destroyed;
    }
};
int Tracked::constructed = 0;
int Tracked::destroyed = 0;

class RMArrayTracked : public ::testing::Test {
protected:
    void SetUp() override { Tracked::reset(); }
    // Runs after each test body, so any Tracked the array kept alive or never destroyed fails the
    // test here.
    void TearDown() override { EXPECT_EQ(Tracked::live(), 0); }
};

// Copies element values in index order so a whole array can be compared with one EXPECT_EQ.
std::vector<int> Values(const CRMArray<Tracked>& a)
{
    std::vector<int> out;
    for (int i = 0; i < a.GetSize(); ++i)
        out.push_back(a[i].value);
    return out;
}

TEST(RMArray, GrowingOneAtATimeGivesTheDocumentedCapacities)
{
    CRMArray<int, int> a;
    std::vector<int> capacities;
    for (int i = 0; i < 2000; ++i) {
        const int before = a.GetAllocSize();
        // Add returns the index of the new element, which equals i because each call appends
        // exactly one.
        ASSERT_EQ(a.Add(i), i);
        if (a.GetAllocSize() != before)
            capacities.push_back(a.GetAllocSize());
    }
    // Start at 1, step 4 while size / 8 < 4 (size < 32 at the moment of growth),
    // then size / 8 (the size before the new element).
    std::vector<int> expected;
    // Replays the growth rule: 1, 5, 9 up to 33 while capacity/8 is below 4; then 33/8 = 4 gives
    // 37, and at 41 the step becomes 5, giving 46. The 1024 ceiling only applies from capacity
    // 8192, beyond this loop.
    int capacity = 1;
    expected.push_back(capacity);
    while (capacity < 2000) {
        int step = capacity / 8;  // the array is full when it grows: size == capacity
        step = step < 4 ? 4 : (step > 1024 ? 1024 : step);
        capacity += step;
        expected.push_back(capacity);
    }
    EXPECT_EQ(capacities, expected);
    // The first five growths pin the minimum step of 4 independently of the model above.
    const std::vector<int> head(capacities.begin(), capacities.begin() + 5);
    EXPECT_EQ(head, (std::vector<int>{1, 5, 9, 13, 17}));
    for (int i = 0; i < a.GetSize(); ++i)
        ASSERT_EQ(a[i], i);
}

TEST(RMArray, SetSizeRules)
{
    struct Case {
        const char* name;
        int growBy;
        std::vector<int> sizes;       // successive SetSize calls
        std::vector<int> capacities;  // capacity after each call
    };
    // Examples: growing 100 to 101 adds 100/8 = 12 for capacity 112; 20000/8 = 2500 is capped at
    // 1024; a request of 30 exceeds 7 + 4, so the block is sized exactly; a fixed step of 10 turns
    // 3 into 13.
    const Case cases[] = {
        {"first block is exact", -1, {7}, {7}},
        {"auto step at least 4", -1, {7, 8}, {7, 11}},
        {"request above the step", -1, {7, 30}, {7, 30}},
        {"auto step an eighth", -1, {100, 101}, {100, 112}},
        {"auto step at most 1024", -1, {20000, 20001}, {20000, 21024}},
        {"fixed step", 10, {3, 4}, {3, 13}},
        {"shrink keeps the block", -1, {10, 4, 9}, {10, 10, 10}},
        {"zero frees", -1, {10, 0, 2}, {10, 0, 2}},
    };
    for (const Case& c : cases) {
        CRMArray<int, int> a;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            // Only the first call passes the case's growBy; later calls pass -1, which the cases
            // show selects the automatic step.
            a.SetSize(c.sizes[i], i == 0 ? c.growBy : -1);
            EXPECT_EQ(a.GetSize(), c.sizes[i]) << c.name;
            EXPECT_EQ(a.GetAllocSize(), c.capacities[i]) << c.name << " step " << i;
        }
    }
    // Shrinking to zero releases the block entirely: the data pointer is null and the upper bound,
    // size minus one, is -1.
    CRMArray<int, int> empty;
    empty.SetSize(5);
    empty.SetSize(0);
    EXPECT_EQ(empty.GetData(), nullptr);
    EXPECT_EQ(empty.GetUpperBound(), -1);
}

TEST(RMArray, NewSlotsAreZeroFilledForPlainTypes)
{
    CRMArray<int, int> a;
    a.SetSize(3);
    a[0] = 7;
    // Shrinking to 1 then regrowing within the same capacity of 3 must clear slots 1 and 2 again
    // rather than expose earlier contents.
    a.SetSize(1);
    a.SetSize(3);  // regrown inside the same block
    EXPECT_EQ(a[1], 0);
    EXPECT_EQ(a[2], 0);
    // Growing past the block relocates it; element 0 must be carried over and the whole new tail
    // zero-filled.
    a.SetSize(50);
    for (int i = 1; i < 50; ++i)
        ASSERT_EQ(a[i], 0);
    EXPECT_EQ(a[0], 7);
}

TEST_F(RMArrayTracked, InsertAtMovesTheTailAndKeepsEveryObjectAlive)
{
    struct Case {
        int index;
        int count;
        std::vector<int> expected;
    };
    // Each case starts from {0,1,2}; index 5 is two past the end, so slots 3 and 4 are
    // default-constructed (-1) before two copies of 9; a count of 0 changes nothing.
    const Case cases[] = {
        {0, 1, {9, 0, 1, 2}},
        {1, 2, {0, 9, 9, 1, 2}},
        {3, 1, {0, 1, 2, 9}},
        {5, 2, {0, 1, 2, -1, -1, 9, 9}},  // beyond the end: the gap is default-constructed
        {1, 0, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        CRMArray<Tracked> a;
        for (int i = 0; i < 3; ++i)
            a.Add(Tracked(i));
        a.InsertAt(c.index, Tracked(9), c.count);
        EXPECT_EQ(Values(a), c.expected) << c.index << "," << c.count;
        // After the temporary Tracked(9) is gone, every remaining live object must be an array
        // element.
        EXPECT_EQ(Tracked::live(), a.GetSize());
    }
}

TEST_F(RMArrayTracked, RemoveAtDestroysOnlyTheRemovedElements)
{
    struct Case {
        int index;
        int count;
        std::vector<int> expected;
    };
    // From {0,1,2,3,4}: a count running past the end is cut to the remaining elements, and an
    // index at or past the size removes nothing.
    const Case cases[] = {
        {0, 1, {1, 2, 3, 4}},
        {1, 3, {0, 4}},
        {4, 1, {0, 1, 2, 3}},
        {3, 10, {0, 1, 2}},  // cut at the end
        {5, 1, {0, 1, 2, 3, 4}},
        {2, 0, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        CRMArray<Tracked> a;
        for (int i = 0; i < 5; ++i)
            a.Add(Tracked(i));
        const int capacity = a.GetAllocSize();
        a.RemoveAt(c.index, c.count);
        EXPECT_EQ(Values(a), c.expected) << c.index << "," << c.count;
        // RemoveAt never shrinks the allocation, whatever it removes.
        EXPECT_EQ(a.GetAllocSize(), capacity);
        EXPECT_EQ(Tracked::live(), a.GetSize());
    }
}

TEST_F(RMArrayTracked, ElementsOfTheArrayItselfCanBeAddedAndInserted)
{
    CRMArray<Tracked> a;
    a.Add(Tracked(1));
    for (int i = 0; i < 40; ++i)
        a.Add(a[0]);  // every growth relocates the block the argument lives in
    EXPECT_EQ(a.GetSize(), 41);
    EXPECT_EQ(a[40].value, 1);
    a[5].value = 5;
    // Inserting three copies of a[5] at index 0 moves the source itself to index 8; the copies and
    // the moved element must all still read 5.
    a.InsertAt(0, a[5], 3);
    EXPECT_EQ(a[0].value, 5);
    EXPECT_EQ(a[2].value, 5);
    EXPECT_EQ(a[8].value, 5);
    // Growing to index 100 default-constructs the gap (a[99] is -1) while the argument a[8] lives
    // in the block being relocated.
    a.SetAtGrow(100, a[8]);
    EXPECT_EQ(a[100].value, 5);
    EXPECT_EQ(a[99].value, -1);
}

TEST_F(RMArrayTracked, CopyAppendAndRemoveAll)
{
    CRMArray<Tracked> a, b;
    for (int i = 0; i < 3; ++i)
        a.Add(Tracked(i));
    b.Add(Tracked(7));
    // Append returns the index where the appended elements start, which is the old size of b: 1
    // here, 4 next.
    EXPECT_EQ(b.Append(a), 1);
    EXPECT_EQ(Values(b), (std::vector<int>{7, 0, 1, 2}));
    // Appending an array to itself doubles it, reading the source before it is overwritten.
    EXPECT_EQ(b.Append(b), 4);
    EXPECT_EQ(Values(b), (std::vector<int>{7, 0, 1, 2, 7, 0, 1, 2}));
    a.Copy(b);
    EXPECT_EQ(Values(a), Values(b));
    // Copying an array onto itself keeps its eight elements.
    a.Copy(a);
    EXPECT_EQ(a.GetSize(), 8);
    CRMArray<Tracked> none;
    a.Copy(none);
    EXPECT_EQ(a.GetSize(), 0);
    // Unlike RemoveAt, RemoveAll also frees the block, so the capacity drops to 0.
    b.RemoveAll();
    EXPECT_EQ(b.GetSize(), 0);
    EXPECT_EQ(b.GetAllocSize(), 0);
    EXPECT_EQ(Tracked::live(), 0);
}

TEST(RMArray, StringsSurviveRelocation)
{
    CRMArray<CRMString> a;
    for (int i = 0; i < 100; ++i) {
        CRMString s;
        s.Format(u"item %d", i);
        a.Add(s);
    }
    // Removing items 10 to 29 leaves 80; inserting at the front gives 81, so a[11] is item 30 and
    // a[80] is item 99.
    a.RemoveAt(10, 20);
    a.InsertAt(0, CRMString(u"first"));
    EXPECT_EQ(a.GetSize(), 81);
    EXPECT_TRUE(a[0] == u"first");
    EXPECT_TRUE(a[1] == u"item 0");
    EXPECT_TRUE(a[11] == u"item 30");
    EXPECT_TRUE(a[80] == u"item 99");
}

// Three-way comparator on void pointers to int; comparing rather than subtracting avoids int
// overflow.
int CompareInts(const void* x, const void* y)
{
    const int a = *static_cast<const int*>(x);
    const int b = *static_cast<const int*>(y);
    return a < b ? -1 : (a > b ? 1 : 0);
}

int CompareStrings(const void* x, const void* y)
{
    return static_cast<const CRMString*>(x)->Compare(*static_cast<const CRMString*>(y));
}

TEST(RMArray, SortItemsAndItemPresent)
{
    CRMArray<int, int> a;
    const int values[] = {5, -3, 9, 0, 5, 2};
    for (int v : values)
        a.Add(v);
    a.SortItems(CompareInts);
    std::vector<int> sorted(a.GetData(), a.GetData() + a.GetSize());
    EXPECT_EQ(sorted, (std::vector<int>{-3, 0, 2, 5, 5, 9}));
    // ItemPresent takes a predicate, so the test decides what counts as equal.
    auto equal = [](int x, int y) { return x == y; };
    EXPECT_TRUE(a.ItemPresent(9, equal));
    EXPECT_FALSE(a.ItemPresent(4, equal));

    CRMArray<CRMString> s;
    s.Add(CRMString(u"pear"));
    s.Add(CRMString(u"apple"));
    s.Add(CRMString(u"fig"));
    s.SortItems(CompareStrings);
    EXPECT_TRUE(s[0] == u"apple");
    EXPECT_TRUE(s[2] == u"pear");
    // With a case-insensitive predicate, "FIG" finds the stored "fig".
    EXPECT_TRUE(s.ItemPresent(CRMString(u"FIG"), [](const CRMString& x, const CRMString& y) {
        return x.CompareNoCase(y) == 0;
    }));

    // Sorting and searching an empty array must do nothing and report absence.
    CRMArray<int, int> empty;
    empty.SortItems(CompareInts);
    EXPECT_FALSE(empty.ItemPresent(1, equal));
}

TEST(RMObject, ErrorPackingAndIdentifier)
{
    struct Case {
        LONG area;
        DWORD component;
        WORD code;
        DWORD packed;
    };
    // The packed value has the top two bits set, area in bits 24 to 27, component in bits 16 to 23
    // and code in the low 16 bits: area 1, component 2, code 3 gives 0xC1020003; area -1 and
    // component 0xABCD keep only 0xF and 0xCD.
    const Case cases[] = {
        {0, 0, 0, 0xC0000000u},
        {1, 2, 3, 0xC1020003u},
        {0x1F, 0x1FF, 0xFFFF, 0xCFFFFFFFu},  // area and component are masked
        {-1, 0xABCDu, 0x1234, 0xCFCD1234u},
    };
    for (const Case& c : cases) {
        CRMObject o;
        EXPECT_EQ(o.RMGetLastError(), 0);
        o.RMSetLastError(c.area, c.component, c.code);
        EXPECT_EQ(static_cast<DWORD>(o.RMGetLastError()), c.packed);
    }
    CRMObject o;
    // A fresh object starts with ID 100; here CreateLogFile returns false and no log file is set.
    EXPECT_EQ(o.GetID(), 100u);
    o.SetID(7);
    EXPECT_EQ(o.GetID(), 7u);
    EXPECT_FALSE(o.CreateLogFile(u"x"));
    EXPECT_EQ(o.GetLogFile(), nullptr);
}

}  // namespace
