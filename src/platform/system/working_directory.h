// What a thread knows of its own working directory, which it may have made
// its own to read a directory's items by bare name.
#pragma once

/// Called by a thread that resolves no relative path (a worker): the
/// working directory it moves for a run of items is not put back.
void declare_working_directory_unused();
bool working_directory_unused();
/// This thread's working directory could not be put back after a run of
/// items, and no longer names the process's current directory.
void note_working_directory_lost();
bool working_directory_lost();
