// The sweep of abandoned extraction directories: a run that is killed,
// crashes or loses its machine leaves its extraction directory behind, and
// a later run of the same user removes it. A directory is recognised by
// its name (EXTRACTION_TEMPLATE), its owner, its process id, and the lock
// and mark that create_extraction_directory gives it; in reuse mode also
// the cache entries of other builds (cache_entry.hpp). The launcher reads a
// few names itself and forks the sweep only when there is something to
// remove, so that a start without leftovers costs no process.
#pragma once

// Once the main program runs: removes, in a process of its own that nobody
// waits for, the extraction directories that runs which are gone left in
// the temporary directory (killed, crashed, powered off): directories of
// this user, not links, named exactly as EXTRACTION_TEMPLATE names them,
// whose process id is not alive and whose lock is free. In reuse mode the
// directory is the cache root, and the entries of other builds of the same
// application (with their lock files) go too, once nothing holds their
// lock. At most 256 removals and 5 seconds per run. The launcher forks that
// process only when a first look at the directory finds such a name.
void start_sweep();

// Where a start would be refused for want of room in dir_fd (the
// directory that receives the extraction directory, or the cache root):
// too little space for the payload, or a step of the unpacking that failed
// with ENOSPC or EDQUOT (no space, no inodes, no quota). A run that was
// killed there may have left all that stands in the way, and without a
// start that gets as far as its main program nothing else would remove
// it: the directory is swept at once, in the launcher and by the rules of
// start_sweep (at most 256 removals and 5 seconds; a termination request
// ends it), before the start is refused. Once per directory and start (a
// start that tries another place sweeps that one too); errno is kept.
// True when this call removed something, so that the refused step is
// worth another try.
bool sweep_for_room(int dir_fd);
