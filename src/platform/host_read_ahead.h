// How far the directory search reads ahead of a depth-first walk: the plan
// of the directories it will search next, the limits on what is read for
// it, and dropping it at a pause or when memory runs short.
#pragma once

#include <cstddef>
#include <string>

#include "platform/host.h"
#include "platform/host_pool.h"

/// Takes the work read ahead for the child name entered at depth when the
/// walk is where the plan said it would be (*children_planned then tells
/// whether its subdirectories are in the plan already); otherwise drops the
/// plan and answers null.
WorkPointer planned_work(std::size_t depth, const std::string& name, bool* children_planned);
/// Puts the subdirectories the walk will enter of the directory just
/// searched at depth into the plan (unless they are in it already) and,
/// when the walk entered it as a child, reads ahead as far as the limits
/// allow.
void extend_plan(const DirectoryWork& work, std::size_t depth, bool entered_as_child, bool children_planned);
/// Forgets the plan; what is being read for it is cancelled.
void cancel_plan();
/// Works the plan holds.
int planned_works();
/// Drops what was read ahead but keeps the plan, to be read again later;
/// false when nothing had been read ahead.
bool drop_read_ahead();
