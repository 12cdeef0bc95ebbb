// The package a thread reads, kept open between a library's calls.
//
// Opening a package costs far more than reading a member of it: SQLite sets up a
// connection (its built-in functions and modules), reads the schema and prepares
// each statement anew, allocating hundreds of small blocks from its one
// process-wide allocator, which many devices at once then queue on. So each
// thread keeps the last package it read open, with its prepared statements, and
// takes it again while the path still names that same file, unchanged. Each
// library built with this keeps its own (the script and the host library).
#pragma once

#include <string>

#include "package_reader.h"

namespace pkg {

// The package at `path`, read-only, for the calling thread: the one it kept when
// the path still names the same file (device, inode) with the same size and
// times, else one opened now, which is kept in place of the thread's last. Null,
// with `error` set and nothing kept, when the package does not open.
Package* thread_package(const std::string& path, std::string* error);

// Closes the calling thread's kept package when it is the one at `path`. A
// thread's kept package is also closed when the thread ends.
void forget_thread_package(const std::string& path);

}  // namespace pkg
