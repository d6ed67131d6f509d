// Reuse mode's check of a cache entry against the payload's entry list.
#pragma once

// Whether every entry of the payload stands below dir_fd (a cache entry)
// as extract_payload (extract.hpp) leaves it, judged from the payload's
// entry list (payload_format.hpp) alone: kind, owner, size and execute bit
// of each file, each link's target, folders that are directories and not
// links. No file data is read: the entry list is read through the payload's
// window, which is left where it was (at the payload's start, after
// check_payload_header), so that extract_payload may follow either way.
// Records the main program path, below extraction_directory, as
// extract_payload would.
bool payload_matches_tree(int dir_fd);
