// The string list and the string hash.
#include <gtest/gtest.h>
#include <tavo/tlibc.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

struct ListDeleter {
    void operator()(TLIBCSzList *l) const { TLIBCSzListFree(l); }
};
struct HashDeleter {
    void operator()(TLIBCSzHash *h) const { TLIBCSzHashFree(h); }
};

// Walks the positions from 0 until TLIBCSzHashGetAt stops answering 1, so the end of the hash (0)
// and a failure (negative) both end the loop. Pairs come out in position order, which lets callers
// check order as well as content. The strings are copied, so the result stays valid when the hash
// changes or is freed.
std::vector<std::pair<std::string, std::string>> HashContent(TLIBCSzHash *hash)
{
    std::vector<std::pair<std::string, std::string>> content;
    const char *k = nullptr;
    const char *v = nullptr;
    for (int i = 0; TLIBCSzHashGetAt(hash, i, &k, &v) == 1; ++i)
        content.emplace_back(k, v);
    return content;
}

// ---- list ----

TEST(List, RefusesSizeBelowOne)
{
    for (int size : {0, -1, -1000}) {
        // Cleared in every round, so the code read below comes from this size and not from the
        // round before.
        TLIBCErrClear();
        EXPECT_EQ(TLIBCSzListAlloc(size), nullptr) << size;
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
    }
}

TEST(List, StartsEmptyWithRequestedSlots)
{
    TLIBCSzList *list = TLIBCSzListAlloc(3);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->capacity, 3);
    // No item has been added, so index 0 is out of range even though three slots are reserved.
    EXPECT_EQ(TLIBCSzListGet(list, 0), nullptr);
    TLIBCSzListFree(list);
}

// The caller's array is overwritten after the add. A list that kept the pointer would then answer
// "XXXXX", which has the same length as "first" and so fits the array.
TEST(List, AddCopiesTheItem)
{
    TLIBCSzList *list = TLIBCSzListAlloc(1);
    ASSERT_NE(list, nullptr);
    char item[] = "first";
    EXPECT_EQ(TLIBCSzListAdd(&list, item), 1);
    std::strcpy(item, "XXXXX");
    EXPECT_STREQ(TLIBCSzListGet(list, 0), "first");
    TLIBCSzListFree(list);
}

// TLIBCSzListAdd takes the address of the list pointer because growing may move the block. After
// each add only the updated pointer may be used; the older addresses are kept for comparison and
// never dereferenced.
TEST(List, GrowingMovesTheBlockAndKeepsEveryItem)
{
    TLIBCSzList *list = TLIBCSzListAlloc(1);
    ASSERT_NE(list, nullptr);
    // Large enough that glibc must move the block at least once (from the
    // heap to a mapping of its own).
    constexpr int kItems = 100000;
    // Seeded with the starting address, so a size above 1 at the end means at least one move.
    std::set<const TLIBCSzList *> addresses{list};
    for (int i = 0; i < kItems; ++i) {
        // An add answers the new item count: 1 for the first item, 100000 for the last.
        ASSERT_EQ(TLIBCSzListAdd(&list, std::to_string(i).c_str()), i + 1);
        addresses.insert(list);
    }
    EXPECT_GT(addresses.size(), 1u) << "the list never moved, so this test proves nothing";
    EXPECT_EQ(list->count, kItems);
    EXPECT_GE(list->capacity, kItems);
    for (int i = 0; i < kItems; ++i)
        ASSERT_STREQ(TLIBCSzListGet(list, i), std::to_string(i).c_str()) << i;
    TLIBCSzListFree(list);
}

TEST(List, GetIsWritableAndBoundsChecked)
{
    TLIBCSzList *list = TLIBCSzListAlloc(2);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(TLIBCSzListAdd(&list, "  padded "), 1);
    // The pointer leads into the list's own storage, so trimming through it changes what the next
    // get answers: "  padded " becomes "padded".
    char *item = TLIBCSzListGet(list, 0);
    ASSERT_NE(item, nullptr);
    TLIBCStrTrimSpace(item, TLIBC_TRIM_BOTH);
    EXPECT_STREQ(TLIBCSzListGet(list, 0), "padded");
    // Only index 0 holds an item. Index 1 lies within the requested capacity of 2 but past the
    // count, so the bound has to be the count.
    for (int index : {-1, 1, 1000}) {
        TLIBCErrClear();
        EXPECT_EQ(TLIBCSzListGet(list, index), nullptr) << index;
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
    }
    TLIBCSzListFree(list);
}

TEST(List, RefusesBadArgumentsWithoutChange)
{
    TLIBCSzList *list = TLIBCSzListAlloc(1);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(TLIBCSzListAdd(&list, "a"), 1);
    TLIBCErrClear();
    EXPECT_LT(TLIBCSzListAdd(&list, nullptr), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
    EXPECT_LT(TLIBCSzListAdd(nullptr, "a"), 0);
    // A valid address that holds a null list is a different case from the null address above, and
    // is refused as well.
    TLIBCSzList *none = nullptr;
    EXPECT_LT(TLIBCSzListAdd(&none, "a"), 0);
    EXPECT_EQ(list->count, 1);
    TLIBCSzListFree(list);
    TLIBCSzListFree(nullptr);
}

// ---- hash ----

TEST(Hash, RefusesSizeBelowOne)
{
    TLIBCErrClear();
    EXPECT_EQ(TLIBCSzHashAlloc(0), nullptr);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
}

// Setting "b" again keeps it in second position and leaves the count at 3. The setter answers 1
// for a new key and for a replacement alike, unlike the list's add, which answers a count.
TEST(Hash, SetGetAndReplaceInPlace)
{
    TLIBCSzHash *hash = TLIBCSzHashAlloc(4);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(TLIBCSzHashSetValue(&hash, "a", "1"), 1);
    EXPECT_EQ(TLIBCSzHashSetValue(&hash, "b", "2"), 1);
    EXPECT_EQ(TLIBCSzHashSetValue(&hash, "c", "3"), 1);
    EXPECT_EQ(TLIBCSzHashSetValue(&hash, "b", "two"), 1);
    EXPECT_EQ(TLIBCSzHashCount(hash), 3);
    using KV = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(HashContent(hash), (KV{{"a", "1"}, {"b", "two"}, {"c", "3"}}));
    EXPECT_STREQ(TLIBCSzHashGetValue(hash, "b"), "two");
    TLIBCSzHashFree(hash);
}

TEST(Hash, CopiesKeysAndValues)
{
    TLIBCSzHash *hash = TLIBCSzHashAlloc(1);
    ASSERT_NE(hash, nullptr);
    char key[] = "key";
    char value[] = "value";
    ASSERT_EQ(TLIBCSzHashSetValue(&hash, key, value), 1);
    std::strcpy(key, "XXX");
    std::strcpy(value, "YYYYY");
    EXPECT_STREQ(TLIBCSzHashGetValue(hash, "key"), "value");
    // A hash that had kept the caller's key pointer would now hold "XXX", so this lookup has to
    // miss.
    EXPECT_EQ(TLIBCSzHashGetValue(hash, "XXX"), nullptr);
    TLIBCSzHashFree(hash);
}

// A miss answers null and leaves the error record empty, so a caller can tell it from a failure by
// the code. The empty string is an ordinary key.
TEST(Hash, MissIsNotAFailure)
{
    TLIBCSzHash *hash = TLIBCSzHashAlloc(1);
    ASSERT_NE(hash, nullptr);
    ASSERT_EQ(TLIBCSzHashSetValue(&hash, "", "empty key"), 1);
    TLIBCErrClear();
    EXPECT_EQ(TLIBCSzHashGetValue(hash, "x"), nullptr);
    EXPECT_STREQ(TLIBCSzHashGetValue(hash, ""), "empty key");
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_NONE);
    TLIBCSzHashFree(hash);
}

TEST(Hash, GrowingMovesTheBlockAndKeepsContentAndOrder)
{
    TLIBCSzHash *hash = TLIBCSzHashAlloc(1);
    ASSERT_NE(hash, nullptr);
    constexpr int kKeys = 5000;
    std::set<const TLIBCSzHash *> addresses{hash};
    std::vector<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < kKeys; ++i) {
        // Keys that differ little, so probing is exercised.
        std::string key = "key" + std::to_string(i * 7919 % kKeys);
        // The key number steps by 7919 modulo 5000: 0, 2919, 838 and so on. 7919 shares no factor
        // with 5000, so all 5000 keys differ, each set inserts, and the final count equals kKeys.
        std::string value = "value-" + std::to_string(i);
        ASSERT_EQ(TLIBCSzHashSetValue(&hash, key.c_str(), value.c_str()), 1);
        addresses.insert(hash);
        // Moved only after the setter has read both strings; moving them earlier would leave it
        // unspecified contents.
        expected.emplace_back(std::move(key), std::move(value));
    }
    EXPECT_GT(addresses.size(), 1u) << "the hash never moved";
    EXPECT_EQ(TLIBCSzHashCount(hash), kKeys);
    // Compares order too: growing must keep the entries in the order they were inserted.
    EXPECT_EQ(HashContent(hash), expected);
    for (const auto &kv : expected)
        ASSERT_STREQ(TLIBCSzHashGetValue(hash, kv.first.c_str()), kv.second.c_str());
    // Replacing after the moves still finds the key in place.
    ASSERT_EQ(TLIBCSzHashSetValue(&hash, expected.front().first.c_str(), "new"), 1);
    EXPECT_EQ(TLIBCSzHashCount(hash), kKeys);
    const char *k = nullptr;
    const char *v = nullptr;
    ASSERT_EQ(TLIBCSzHashGetAt(hash, 0, &k, &v), 1);
    EXPECT_EQ(expected.front().first, k);
    EXPECT_STREQ(v, "new");
    TLIBCSzHashFree(hash);
}

// A position equal to the count answers 0 and leaves the outputs alone, which is how HashContent
// finds the end. A negative position is a failure with a code.
TEST(Hash, GetAtBounds)
{
    TLIBCSzHash *hash = TLIBCSzHashAlloc(2);
    ASSERT_NE(hash, nullptr);
    ASSERT_EQ(TLIBCSzHashSetValue(&hash, "k", "v"), 1);
    const char *k = "untouched";
    const char *v = "untouched";
    EXPECT_EQ(TLIBCSzHashGetAt(hash, 1, &k, &v), 0);
    EXPECT_STREQ(k, "untouched");
    TLIBCErrClear();
    EXPECT_LT(TLIBCSzHashGetAt(hash, -1, &k, &v), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
    TLIBCSzHashFree(hash);
}

TEST(Hash, RefusesBadArguments)
{
    TLIBCSzHash *hash = TLIBCSzHashAlloc(1);
    ASSERT_NE(hash, nullptr);
    TLIBCErrClear();
    EXPECT_LT(TLIBCSzHashSetValue(&hash, nullptr, "v"), 0);
    EXPECT_LT(TLIBCSzHashSetValue(&hash, "k", nullptr), 0);
    EXPECT_LT(TLIBCSzHashSetValue(nullptr, "k", "v"), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
    EXPECT_EQ(TLIBCSzHashGetValue(nullptr, "k"), nullptr);
    // Negative for a null hash, so it can't be mistaken for the 0 of an empty one below.
    EXPECT_LT(TLIBCSzHashCount(nullptr), 0);
    EXPECT_EQ(TLIBCSzHashCount(hash), 0);
    TLIBCSzHashFree(hash);
    TLIBCSzHashFree(nullptr);
}

} // namespace
