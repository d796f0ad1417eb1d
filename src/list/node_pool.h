// The nodes of every list, from one pool for the whole store. Used by the
// list store only.
#pragma once

/// One element of a list, or one of its two sentinels.
struct ListNode {
    ListNode* next;  ///< following node; the tail sentinel points to itself
    ListNode* prev;  ///< preceding node; null in the head sentinel
    void* payload;   ///< the element's block; null in the sentinels
};

/// A node holding the three values; null when no memory is left for one.
ListNode* make_node(ListNode* next, ListNode* prev, void* payload);
/// Keeps the node for a later make_node; its values are cleared.
void free_node(ListNode* node);
