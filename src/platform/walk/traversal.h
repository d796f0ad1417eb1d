// One walk of a directory tree: the directories it is inside, each held
// open with its identity; each level's subdirectories still to come, which
// are what is read ahead; the search in progress; and the worker pool.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/dos_types.h"
#include "platform/system/unique_fd.h"
#include "platform/walk/child_list.h"
#include "platform/walk/directory_work.h"
#include "platform/walk/dos_search.h"
#include "platform/walk/worker_pool.h"

/// One directory the walk is inside, outermost first.
struct TraversalLevel {
    std::string name;                     ///< in its parent; empty for the start and until searched
    std::string host_path;                ///< for opening its children when fd is given up
    std::shared_ptr<UniqueFd> fd;         ///< the open directory; null when given up
    ItemIdentity identity{};              ///< the directory entered
    bool claimed = false;                 ///< it took its place in its parent's children: name and identity are set
    bool entered = false;                 ///< its search opened it and it passed the checks
    bool children_known = false;          ///< its search ran to its end
    std::size_t children_from_item = 0;   ///< items before it gave their subdirectories while read ahead
    bool children_lost = false;           ///< its search ended before its last item: none is entered
    std::vector<TraversalChild> children; ///< its subdirectories, in the order delivered
    std::size_t next_child = 0;           ///< those before it were entered or passed
};

struct ReadAheadBudget;

/// What the descriptor limit allows a walk: the table's size, set before
/// the first worker, and the directories that may be read ahead at once.
struct DescriptorBudget {
    std::size_t table = 0;
    std::size_t read_ahead_room = 0;
};
DescriptorBudget walk_descriptor_budget(const WalkTuning& tuning);

class Traversal {
public:
    /// Reads nothing yet; reader and tuning outlive it.
    Traversal(WalkKeeps keeps, const DirectoryReader& reader, const WalkSetup& setup);
    /// Ends the search in progress and stops the workers.
    ~Traversal();
    Traversal(const Traversal&) = delete;
    Traversal& operator=(const Traversal&) = delete;

    /// The next search is of the next subdirectory delivered.
    void enter_next();
    /// Done with the directory searched or announced last.
    void leave();
    /// The next search is of the last directory once more; the search ends.
    void search_again();
    /// Starts the search of the announced child, else of directory_text as
    /// a new start; delivers the first item.
    APIRET find_first(const std::string& directory_text, FILEFINDBUF4* result);
    /// Delivers the next item of the search in progress.
    APIRET find_next(FILEFINDBUF4* result);
    /// Whether a search is in progress.
    bool searching() const { return searching_; }
    /// Whether it serves one search of its own, which it ends with.
    bool own_search() const { return own_search_; }
    void own_search(bool own) { own_search_ = own; }
    /// Ends the search in progress; what it did not hand out is dropped.
    void end_search();
    /// Drops what was read ahead (read again later); true when something was.
    bool drop_read_ahead();
    /// The walk waits for a key: it reads ahead now, and again each time
    /// the descriptor returned (-1: none) is readable and
    /// progress_while_waiting() is called.
    int begin_wait();
    /// Reads ahead what the workers made known since.
    void progress_while_waiting();
    /// The wait is over.
    void end_wait() { pool_.watch_progress(false); }
    /// Where the searches deliver what they could not read.
    void deliver_failures_to(SearchEvents events) { events_ = events; }

private:
    APIRET start_search(const std::string& directory_text);
    bool begin_start(const std::string& directory_text);
    APIRET check_listing(const WorkPointer& work, bool is_child, const ItemIdentity& expected);
    APIRET claim_child(TraversalLevel& level, ItemIdentity* expected, WorkPointer* planned);
    APIRET check_child(const WorkPointer& work) const;
    TraversalChild* next_child();
    WorkPointer read_directory(bool is_child, WorkPointer planned);
    void read_ahead(bool something_new = true);
    void plan_read_ahead(bool something_new);
    bool read_ahead_in(std::vector<TraversalChild>& children, std::size_t from, const std::shared_ptr<UniqueFd>& parent,
                       ReadAheadBudget& budget);
    bool give_back_descriptors();
    const TraversalLevel* parent_level() const;
    void note_failure(std::string name, int error);
    void deliver_failures();

    AttributeCalls attribute_calls_;         ///< learned by the walk's first item with attributes
    WorkerPool pool_;
    WalkKeeps keeps_;
    const DirectoryReader& reader_;
    std::vector<TraversalLevel> levels_;
    bool announced_ = false;                 ///< the last level was announced and not yet claimed
    bool again_ = false;                     ///< the next search is of the last level once more
    bool own_search_ = false;                ///< made for one search outside any walk
    std::vector<ItemIdentity> above_start_;  ///< the real directories above the start
    bool searching_ = false;
    WorkPointer work_;                       ///< the directory being searched
    std::size_t next_ = 0;                   ///< its next item
    std::size_t next_identity_ = 0;          ///< of its items that may be directories
    uint64_t steps_seen_ = 0;                ///< workers' steps ended when the plan was last looked at
    uint64_t searches_ = 0;                  ///< searches begun, counting from 1
    uint64_t filled_in_search_ = 0;          ///< the search whose directory's children filled the last plan
    std::size_t read_ahead_room_ = 0;        ///< directories the descriptor limit lets be read ahead at once
    std::vector<WorkPointer> requested_;     ///< made by one look at the plan, queued together
    SearchEvents events_;                    ///< where failures go
    std::vector<SearchFailure> failures_;    ///< what the search in progress could not read
    std::size_t search_failures_ = 0;        ///< of them, those noted since it began
};
