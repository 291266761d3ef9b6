// Intrusive singly linked lists: the registries of every layer.
//
// A record kept on such a list has a member `next` (null in the last record). Where the link sits
// in the record does not matter: the first field in most records, behind the header image in
// `TreeFile`. A list is a head pointer, null when empty. Records are compared by address only.
#pragma once

#include <cstdint>

// Makes `record` the first of the list, without testing whether it is already on it.
template <typename T>
void list_push(T** head, T* record) {
    record->next = *head;
    *head = record;
}

// 1 when `record` is on the list, else 0.
template <typename T>
std::int16_t list_contains(T* const* head, const T* record) {
    for (const T* r = *head; r != nullptr; r = r->next) {
        if (r == record) return 1;
    }
    return 0;
}

// Links the record's predecessor (or the head) to its successor, clears the record's link and
// gives 1; a record not on the list gives 0 and nothing changes.
template <typename T>
std::int16_t list_remove(T** head, T* record) {
    for (T** link = head; *link != nullptr; link = &(*link)->next) {
        if (*link == record) {
            *link = record->next;
            record->next = nullptr;
            return 1;
        }
    }
    return 0;
}
