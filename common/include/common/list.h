// Intrusive singly linked lists: the registries of every layer.
//
// A record kept on such a list has a member `next` (null in the last record). Where the link sits
// in the record does not matter: the first field in most records, behind the header image in
// `TreeFile`. A list is a head pointer, null when empty. Records are compared by address only.
//
// Every public call that takes a handle asks its registry whether the handle is on it, several
// times per record in a walk. So that the answer for a good handle costs the same however many
// records share its list, list_contains remembers, per thread, the last (list, record) pairs it
// found, together with the count of changes to any list at that moment (list_changes). Every
// change made through these helpers moves the count on, which forgets all that was remembered: a
// record taken off its list, or freed and its address reused, is looked for on the list again and
// never read through. Nothing is remembered of a record not found.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The count of changes made to any list through these helpers; 64 bits never wrap. Atomic only
// because threads that each keep lists of their own share it: a thread's own lists are never
// changed by another.
inline std::atomic<std::uint64_t> list_changes{1};

inline std::uint64_t list_changes_now() { return list_changes.load(std::memory_order_relaxed); }

namespace list_detail {

struct Seen {
    const void* head;
    const void* record;
    std::uint64_t changes;
};

constexpr std::size_t seen_slots = 16;

// Zeroed: a null head matches no list (a head is the address of a pointer).
inline thread_local Seen seen_pairs[seen_slots];

inline Seen& seen_slot(const void* head, const void* record) {
    const auto r = reinterpret_cast<std::uintptr_t>(record);
    const auto h = reinterpret_cast<std::uintptr_t>(head);
    const std::uintptr_t v = (r >> 4) ^ (h >> 3);
    return seen_pairs[v % seen_slots];
}

}  // namespace list_detail

// Forgets every record remembered on a list: to be called by whoever changes a list's head
// other than through these helpers.
inline void list_changed() { list_changes.fetch_add(1, std::memory_order_relaxed); }

// Makes `record` the first of the list, without testing whether it is already on it.
template <typename T>
void list_push(T** head, T* record) {
    record->next = *head;
    *head = record;
    list_changed();
}

namespace list_detail {

// What list_contains does behind its first test, apart so that the inline part stays a compare.
template <typename T>
[[gnu::noinline]] std::int16_t find(T* const* head, const T* record) {
    Seen& slot = seen_slot(head, record);
    if (slot.record == record && slot.head == head && slot.changes == list_changes_now()) return 1;
    for (const T* r = *head; r != nullptr; r = r->next) {
        if (r == record) {
            slot = {head, record, list_changes_now()};
            return 1;
        }
    }
    return 0;
}

}  // namespace list_detail

// 1 when `record` is on the list, else 0: a walk of the list, nothing remembered. For a caller that
// keeps its own last answer in front of it, where a call would cost more than the walk.
template <typename T>
std::int16_t list_scan(T* const* head, const T* record) {
    for (const T* r = *head; r != nullptr; r = r->next) {
        if (r == record) return 1;
    }
    return 0;
}

// 1 when `record` is on the list, else 0: the first record, or a pair remembered since the last
// change, answer without a walk.
template <typename T>
inline std::int16_t list_contains(T* const* head, const T* record) {
    if (*head == record && record != nullptr) return 1;
    return list_detail::find(head, record);
}

// Links the record's predecessor (or the head) to its successor, clears the record's link and
// gives 1; a record not on the list gives 0 and nothing changes.
template <typename T>
std::int16_t list_remove(T** head, T* record) {
    for (T** link = head; *link != nullptr; link = &(*link)->next) {
        if (*link == record) {
            *link = record->next;
            record->next = nullptr;
            list_changed();
            return 1;
        }
    }
    return 0;
}

// Empties the list without touching its records.
template <typename T>
void list_clear(T** head) {
    *head = nullptr;
    list_changed();
}
