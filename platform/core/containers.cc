// String list and string hash. Each container is a single heap block so the
// whole structure can be handed around as one pointer; growing it may move
// the block, which is why adders take the address of the caller's variable.
#include "internal.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

namespace {

using tavo::core::MallocString;

// Items follow the public header in the same block.
constexpr size_t kListItemsOffset =
    (sizeof(TLIBCSzList) + alignof(char *) - 1) / alignof(char *) * alignof(char *);

// The address is computed from the block, so it goes stale when the list is reallocated and must
// be fetched again.
char **ListItems(TLIBCSzList *list) noexcept
{
    return reinterpret_cast<char **>(reinterpret_cast<unsigned char *>(list) + kListItemsOffset);
}

// Returns false, leaving *bytes alone, when the size would not fit size_t. That can happen with
// 32-bit sizes, where a capacity near the int32 limit times 4 overflows. capacity must not be
// negative.
bool ListBytes(int32_t capacity, size_t *bytes) noexcept
{
    const size_t n = static_cast<size_t>(capacity);
    if (n > (std::numeric_limits<size_t>::max() - kListItemsOffset) / sizeof(char *))
        return false;
    *bytes = kListItemsOffset + n * sizeof(char *);
    return true;
}

// Empty when strdup fails; errno then still holds the reason, which callers record at once.
MallocString CopyString(const char *s) noexcept { return MallocString(::strdup(s)); }

} // namespace

// The hash block: this header, then `capacity` entries in insertion order,
// then an open-addressing index of `mask + 1` slots (a power of two at least
// twice the capacity, so probing always meets an empty slot). A slot holds an
// entry number plus one, 0 meaning empty. Keys are never removed, so the
// index needs no tombstones.
struct TLIBCSzHash {
    // Fixed for the life of a block, because the index begins right after this many entries.
    int32_t capacity;
    // Entries in use, and so also the number the next new entry gets.
    int32_t count;
    uint32_t mask;
    uint32_t reserved;
};

namespace {

// Both strings are heap copies owned by the hash. Growing moves these pointers to a new block
// without copying the text.
struct HashEntry {
    char *key;
    char *value;
    // The full hash is kept so that growing need not rehash keys and a lookup can pass over most
    // unequal keys without comparing text.
    size_t hash;
};

// Rounds the header size up to the entry alignment: 16 bytes with an alignment of 8 stay 16, while
// 20 would become 24.
constexpr size_t kEntriesOffset =
    (sizeof(TLIBCSzHash) + alignof(HashEntry) - 1) / alignof(HashEntry) * alignof(HashEntry);
static_assert(alignof(HashEntry) % alignof(uint32_t) == 0, "index follows the entries unpadded");

// Keep the index under half full; and the entry count must fit an int32.
constexpr int32_t kMaxHashCapacity = int32_t{1} << 29;

HashEntry *Entries(TLIBCSzHash *hash) noexcept
{
    return reinterpret_cast<HashEntry *>(reinterpret_cast<unsigned char *>(hash) + kEntriesOffset);
}

// Depends on hash->capacity, which must be set before the first call.
uint32_t *Index(TLIBCSzHash *hash) noexcept
{
    return reinterpret_cast<uint32_t *>(Entries(hash) + hash->capacity);
}

size_t HashOf(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

// A block for capacity entries with an empty index, or NULL (error recorded).
TLIBCSzHash *NewHashBlock(int32_t capacity) noexcept
{
    // The upper bound also keeps the slot arithmetic below in range: 2^29 entries need 2^30 slots,
    // which fits uint32_t.
    if (capacity < 1 || capacity > kMaxHashCapacity) {
        TLIBC_FAIL_ERR(TLIBC_E_NOMEM, ENOMEM);
        return nullptr;
    }
    // Doubles up to the first power of two that is at least twice the capacity: 5 entries need 10,
    // so 16 slots and a mask of 15.
    uint32_t slots = 2;
    while (slots < 2u * static_cast<uint32_t>(capacity))
        slots <<= 1;
    const size_t bytes = kEntriesOffset + static_cast<size_t>(capacity) * sizeof(HashEntry) +
                         size_t{slots} * sizeof(uint32_t);
    if (TLIBC_FIU_FAIL("tlibc/hash/alloc")) {
        TLIBC_FAIL_ERR(TLIBC_E_NOMEM, ENOMEM);
        return nullptr;
    }
    // The zero fill matters: a zero slot means empty, so the index is ready for use without a
    // separate pass.
    void *block = std::calloc(1, bytes);
    if (block == nullptr) {
        TLIBC_FAIL_ERRNO(TLIBC_E_NOMEM);
        return nullptr;
    }
    auto *hash = static_cast<TLIBCSzHash *>(block);
    hash->capacity = capacity;
    hash->count = 0;
    hash->mask = slots - 1;
    return hash;
}

// Puts an entry into the first free slot from its home position, wrapping at the end: with mask 7
// and hash 15 it tries slot 7, then 0. It does not look for duplicates, so the key must be known
// to be absent, and the entry's hash must already be stored.
void IndexEntry(TLIBCSzHash *hash, int32_t entry) noexcept
{
    uint32_t *index = Index(hash);
    uint32_t slot = static_cast<uint32_t>(Entries(hash)[entry].hash) & hash->mask;
    while (index[slot] != 0)
        slot = (slot + 1) & hash->mask;
    index[slot] = static_cast<uint32_t>(entry) + 1;
}

// The entry number of key, or -1.
int32_t FindEntry(TLIBCSzHash *hash, std::string_view key, size_t h) noexcept
{
    const uint32_t *index = Index(hash);
    const HashEntry *entries = Entries(hash);
    // Follows the same probe path as IndexEntry. An empty slot proves the key absent, because with
    // no removals an insertion would have used that slot.
    for (uint32_t slot = static_cast<uint32_t>(h) & hash->mask; index[slot] != 0;
         slot = (slot + 1) & hash->mask) {
        const int32_t e = static_cast<int32_t>(index[slot] - 1);
        if (entries[e].hash == h && key == entries[e].key)
            return e;
    }
    return -1;
}

// Moves the content into a block of twice the capacity; *hash is left as it
// was on failure.
bool GrowHash(TLIBCSzHash **hash) noexcept
{
    TLIBCSzHash *old = *hash;
    // Checked before doubling: a capacity of 2^28 may still grow to 2^29, anything larger is
    // refused.
    if (old->capacity > kMaxHashCapacity / 2) {
        TLIBC_FAIL_ERR(TLIBC_E_NOMEM, ENOMEM);
        return false;
    }
    TLIBCSzHash *grown = NewHashBlock(old->capacity * 2);
    if (grown == nullptr)
        return false;
    // Entries keep their numbers and so their insertion order. The string pointers now belong to
    // the new block.
    std::memcpy(Entries(grown), Entries(old), static_cast<size_t>(old->count) * sizeof(HashEntry));
    grown->count = old->count;
    // Slots cannot be copied over, since the larger mask gives many keys a different home
    // position.
    for (int32_t e = 0; e < grown->count; ++e)
        IndexEntry(grown, e);
    // Frees the block alone; the strings live on in the new one.
    std::free(old);
    *hash = grown;
    return true;
}

} // namespace

namespace tavo::core {

// Frees items from the end until count are left. The capacity stays, and a count at or above the
// present one changes nothing.
void ListTruncate(TLIBCSzList *list, int count) noexcept
{
    if (list == nullptr || count < 0)
        return;
    char **items = ListItems(list);
    while (list->count > count)
        std::free(items[--list->count]);
}

} // namespace tavo::core

extern "C" {

TLIBC_API TLIBCSzList *TLIBCSzListAlloc(int size)
{
    if (size < 1) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return nullptr;
    }
    size_t bytes = 0;
    if (!ListBytes(size, &bytes)) {
        TLIBC_FAIL_ERR(TLIBC_E_NOMEM, ENOMEM);
        return nullptr;
    }
    if (TLIBC_FIU_FAIL("tlibc/list/alloc")) {
        TLIBC_FAIL_ERR(TLIBC_E_NOMEM, ENOMEM);
        return nullptr;
    }
    // The item slots stay uninitialised; code here reads just those below count.
    auto *list = static_cast<TLIBCSzList *>(std::malloc(bytes));
    if (list == nullptr) {
        TLIBC_FAIL_ERRNO(TLIBC_E_NOMEM);
        return nullptr;
    }
    list->capacity = size;
    list->count = 0;
    return list;
}

TLIBC_API void TLIBCSzListFree(TLIBCSzList *list)
{
    if (list == nullptr)
        return;
    tavo::core::ListTruncate(list, 0);
    std::free(list);
}

// Appends a copy of item and returns the new count, or -1 with the list unchanged. After a success
// *list may point to another block, so other copies of the old pointer must not be used.
TLIBC_API int TLIBCSzListAdd(TLIBCSzList **list, const char *item)
{
    if (list == nullptr || *list == nullptr || item == nullptr) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    if (TLIBC_FIU_FAIL("tlibc/list/add")) {
        TLIBC_FAIL_ERR(TLIBC_E_NOMEM, ENOMEM);
        return -1;
    }
    // Copied before any growth, so running out of memory here leaves the block untouched.
    MallocString copy = CopyString(item);
    if (!copy) {
        TLIBC_FAIL_ERRNO(TLIBC_E_NOMEM);
        return -1;
    }
    TLIBCSzList *current = *list;
    if (current->count == std::numeric_limits<int32_t>::max()) {
        TLIBC_FAIL_ERR(TLIBC_E_NOMEM, ENOMEM);
        return -1;
    }
    if (current->count >= current->capacity) {
        // Doubling saturates instead of overflowing: from 1500000000 the capacity goes to
        // 2147483647.
        const int32_t capacity = current->capacity > std::numeric_limits<int32_t>::max() / 2
                                     ? std::numeric_limits<int32_t>::max()
                                     : current->capacity * 2;
        size_t bytes = 0;
        if (!ListBytes(capacity, &bytes)) {
            TLIBC_FAIL_ERR(TLIBC_E_NOMEM, ENOMEM);
            return -1;
        }
        // Kept in its own variable because a failed realloc leaves the old block valid, and *list
        // must go on pointing to it.
        auto *grown = static_cast<TLIBCSzList *>(std::realloc(current, bytes));
        if (grown == nullptr) {
            TLIBC_FAIL_ERRNO(TLIBC_E_NOMEM);
            return -1;
        }
        grown->capacity = capacity;
        current = grown;
        *list = grown;
    }
    ListItems(current)[current->count++] = copy.release();
    return current->count;
}

// The string still belongs to the list. Adding items may move the pointer array but not the text,
// so the result lasts until the item is truncated or the list freed.
TLIBC_API char *TLIBCSzListGet(TLIBCSzList *list, int index)
{
    if (list == nullptr || index < 0 || index >= list->count) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return nullptr;
    }
    return ListItems(list)[index];
}

TLIBC_API TLIBCSzHash *TLIBCSzHashAlloc(int size)
{
    if (size < 1) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return nullptr;
    }
    return NewHashBlock(size);
}

// Walking the entries is enough to reach the strings; the index holds just numbers and goes with
// the block.
TLIBC_API void TLIBCSzHashFree(TLIBCSzHash *hash)
{
    if (hash == nullptr)
        return;
    HashEntry *entries = Entries(hash);
    for (int32_t e = 0; e < hash->count; ++e) {
        std::free(entries[e].key);
        std::free(entries[e].value);
    }
    std::free(hash);
}

// An absent key gives null without recording an error, unlike a null argument. The result belongs
// to the hash and lasts until that key is set again or the hash is freed.
TLIBC_API const char *TLIBCSzHashGetValue(TLIBCSzHash *hash, const char *key)
{
    if (hash == nullptr || key == nullptr) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return nullptr;
    }
    const int32_t e = FindEntry(hash, key, HashOf(key));
    return e < 0 ? nullptr : Entries(hash)[e].value;
}

// Returns 1 both for a new key and for a replaced value, and -1 on failure. As with the list,
// *hash may change when the block grows.
TLIBC_API int TLIBCSzHashSetValue(TLIBCSzHash **hash, const char *key, const char *value)
{
    if (hash == nullptr || *hash == nullptr || key == nullptr || value == nullptr) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    if (TLIBC_FIU_FAIL("tlibc/hash/set")) {
        TLIBC_FAIL_ERR(TLIBC_E_NOMEM, ENOMEM);
        return -1;
    }
    // Copy first: a failure must leave the hash exactly as it was.
    MallocString value_copy = CopyString(value);
    if (!value_copy) {
        TLIBC_FAIL_ERRNO(TLIBC_E_NOMEM);
        return -1;
    }
    const size_t h = HashOf(key);
    const int32_t found = FindEntry(*hash, key, h);
    if (found >= 0) {
        HashEntry &entry = Entries(*hash)[found];
        // The new copy already exists, so value may even be the string being freed here. Pointers
        // obtained earlier for this key are dead from now on.
        std::free(entry.value);
        entry.value = value_copy.release();
        return 1;
    }
    MallocString key_copy = CopyString(key);
    if (!key_copy) {
        TLIBC_FAIL_ERRNO(TLIBC_E_NOMEM);
        return -1;
    }
    // Reached for new keys alone, so replacing a value in a full hash does not grow it.
    if ((*hash)->count == (*hash)->capacity && !GrowHash(hash))
        return -1;
    // Read again because GrowHash may have replaced the block.
    TLIBCSzHash *current = *hash;
    const int32_t e = current->count++;
    // Filled in before IndexEntry, which takes the hash from the stored entry.
    Entries(current)[e] = HashEntry{key_copy.release(), value_copy.release(), h};
    IndexEntry(current, e);
    return 1;
}

TLIBC_API int TLIBCSzHashCount(TLIBCSzHash *hash)
{
    if (hash == nullptr) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    return hash->count;
}

TLIBC_API int TLIBCSzHashGetAt(TLIBCSzHash *hash, int index, const char **key, const char **value)
{
    if (hash == nullptr || index < 0) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    // Running past the end is no error: a caller can count up from 0 until it gets 0, seeing
    // entries in insertion order. The out parameters are then left alone.
    if (index >= hash->count)
        return 0;
    const HashEntry &entry = Entries(hash)[index];
    if (key != nullptr)
        *key = entry.key;
    if (value != nullptr)
        *value = entry.value;
    return 1;
}

} // extern "C"
