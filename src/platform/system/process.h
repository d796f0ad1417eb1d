// The process: standard output and error, reports, the exit status and
// the signals that end or stop the run.
#pragma once

#include <cstddef>
#include <string_view>

/// Writes all bytes to standard output; false with errno-style *error.
bool host_write_stdout(const char* data, std::size_t size, int* error);
/// When a write to standard output failed because its reader has gone, ends
/// the run at once and silently by SIGPIPE, the terminal given back first.
void host_end_if_reader_gone(int error);
/// Writes "vd: ", the texts and a line end to standard error without
/// allocating. On a terminal the texts are masked as names are shown there;
/// elsewhere only C0 control bytes and DEL become '?'.
void host_report(std::string_view message, std::string_view detail = {}, std::string_view tail = {});
/// Reports as host_report does a failure that leaves the listing incomplete,
/// making the run end with status 1. Past k_failures_written they are only
/// counted, and the end of the run says how many.
void host_report_failure(std::string_view message, std::string_view detail = {}, std::string_view tail = {});
constexpr int k_failures_written = 20;
/// Whether the next failure reported is written, not only counted.
bool host_failure_written_next();
/// status, or 1 once a failure was reported. Says how many failures were
/// not written, once.
int host_final_status(int status);
/// Reports the message, ": " and the text for an errno value, as host_report
/// does; the message and its ": " are cut to 255 bytes.
void host_report_with_reason(std::string_view message, int error);
/// Installs the signal handling that keeps the terminal sane and lets a
/// closed pipe end the run quietly. Called once by the program entry.
void host_init_process();
