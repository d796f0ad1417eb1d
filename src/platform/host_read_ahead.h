// How far the directory search reads ahead of a depth-first walk: the plan
// of the directories it will search next, the limits on what is read for
// it, and dropping it at a pause or when memory runs short.
#pragma once

#include <string>

#include "platform/host_pool.h"

/// Takes the work read ahead for host_path when the walk is where the plan
/// said it would be (*following is then true, and *children_planned tells
/// whether its subdirectories are in the plan already); otherwise drops the
/// plan.
WorkPointer planned_work(const std::string& host_path, bool* following, bool* children_planned);
/// Puts the subdirectories of the directory just searched into the plan
/// (unless they are in it already) and, once the walk has followed it,
/// reads ahead as far as the limits allow.
void extend_plan(const DirectoryWork& work, bool following, bool children_planned);
/// Forgets the plan; what is being read for it is cancelled.
void cancel_plan();
/// Drops what was read ahead but keeps the plan, to be read again later;
/// false when nothing had been read ahead.
bool drop_read_ahead();
/// In a child of fork: a new, empty plan.
void forget_plan_in_child();
