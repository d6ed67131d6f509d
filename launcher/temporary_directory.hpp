// The temporary directory, which receives the extraction directory: its
// checks before anything is created below it (a path that only this user
// and root can change, usable, writable, allowing execution, with room for
// the payload), and the making of the levels of it that are missing. The
// levels that this run makes are noted with the extraction directory
// (note_created_level), whose removal takes them away again, from the
// termination handler too.
#pragma once

// temporary_directory_fd, the descriptor of the directory that receives
// the extraction directory: extraction_directory.hpp.

// Checks the temporary directory before anything is created: it must be
// usable, writable, not mounted noexec, have room for the payload, and
// the directory that receives the extraction directory must be safe from
// other users (owned by this user or root, and writable by nobody else
// unless it has the sticky bit). Missing levels of it are made (mode 0700)
// and noted for removal. Too little room is looked at again after a sweep
// of what killed runs left there (sweep_for_room, sweep.hpp). Every refusal
// ends the run with its message and exit code 2, with nothing left behind.
void prepare_temporary_directory();

// Whether a file system takes the payload unpacked: it must allow
// execution, this user must be able to write the directory, and it must
// have room for the payload's size (the files take about as much unpacked:
// the payload adds only names and sizes, the file system rounds each file
// up to a block; an exact sum would mean reading every entry's header
// beforehand, which touches a page of the payload per entry).
enum class RoomProblem { none, unusable, noexec, read_only, too_small };
struct UnpackingRoom {
    RoomProblem problem;
    int error_number;  // unusable, read_only
    unsigned long long available;
    unsigned long long needed;
};
UnpackingRoom check_unpacking_room(int directory_fd);

// After an exec that failed with error_number: adds the noexec hint where
// the temporary directory's file system does not allow execution.
void explain_exec_failure(int error_number);
