// Reading a compressed payload (compressed_format.hpp) block by block,
// linked only into the launcher that compressed files carry. The decoder
// is zstd's, linked statically, so that this launcher too needs nothing
// but the C library at run time. A payload of a few blocks is decoded on
// the main thread, one block at a time between the writing of its files;
// a longer one on a CPU to spare is decoded ahead by decoder threads into a
// ring of block buffers while the main thread writes (the ring below). The
// decoding contexts, the ring and the threads' stacks are set up in memory
// that this file maps once and hands back, the threads joined, before the
// main program starts; the decoder allocates nothing itself.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compressed_format.hpp"
#include "launcher.hpp"
#include "messages.hpp"
#include "payload_stream.hpp"
#include "run_end.hpp"
#include "zstd_block.hpp"

// zstd's static library asks for these hooks of its tracing and takes a
// null address for "no tracing"; defined here, they cost the start no
// lookup of a symbol that no library defines.
extern "C" {
unsigned long long ZSTD_trace_decompress_begin(const ZSTD_DCtx*) { return 0; }
void ZSTD_trace_decompress_end(unsigned long long, const void*) {}
}

namespace {

// The payload being read: its block table, where its first block's stored
// bytes start, the next block to take and where that block's stored bytes
// start.
std::uint32_t block_size = 0;
std::uint64_t stream_size = 0;
std::uint64_t block_count = 0;
std::uint64_t next_block = 0;
const unsigned char* block_table = nullptr;
const unsigned char* first_frame = nullptr;
const unsigned char* next_frame = nullptr;
std::uint64_t stream_behind = 0;

// One anonymous mapping holds everything: the decoder threads' stacks, each
// above a guard page, one decoding context per thread (one in all for the
// main thread's decoding), then the block buffers. Each buffer has room in
// front of it for the unread bytes that a window keeps, so that a name that
// spans two blocks is read whole without copying the block.
constexpr std::size_t CARRY_CAPACITY = NAME_CAPACITY;
void* mapping = nullptr;
std::size_t mapping_size = 0;
// The buffer and the context of the main thread's decoding (the ring's
// first when there is a ring that no thread could be started for).
unsigned char* block_area = nullptr;
ZSTD_DCtx* context = nullptr;

// --- decoding ahead -------------------------------------------------------
//
// DECODER_THREADS threads claim the blocks in stream order and decode each
// into the ring's buffer of its index modulo RING_SLOTS, once the main
// thread has moved past the block that held it before; the main thread
// takes them in order, waiting where the next one is not decoded yet. A
// thread checks its block as the main thread's decoding does (the frame
// checks of zstd_block.hpp, then the checksum table) and leaves the reason
// beside the bytes: the main thread reports it when it takes that block,
// so that the first damaged block in stream order is the one named and no
// byte of a block reaches a file before its check. The threads write only
// to the mapping: they hold no descriptor and make no system call but the
// futex waits. They are created with every signal blocked, so the
// launcher's handler runs on the main thread alone; a run that ends early
// (a signal's default action, exit) ends them with the process.

// Two threads, as measured (docs/performance.md): with one, the writing
// waits for nearly every block; more would need more CPUs than a start
// should take. The main thread never decodes beside them.
constexpr unsigned DECODER_THREADS = 2;
// Room for every thread's block, the one being written and three decoded
// in advance, which ride out blocks that decode slower than they are
// written (measured: four buffers leave the writing waiting where six do
// not). The ring takes RING_SLOTS * (block_size + CARRY_CAPACITY) bytes,
// 6 MiB for molvex-pack's 1 MiB blocks (24 MiB at COMPRESSED_BLOCK_CAPACITY),
// whatever the payload's size.
constexpr std::uint64_t RING_SLOTS = DECODER_THREADS + 4;
// Starting the threads costs a mapping and a clone each, which a payload
// of one to three blocks does not win back (measured: docs/performance.md).
constexpr std::uint64_t AHEAD_MIN_BLOCKS = 4;
// zstd's decoding keeps its state in the context; its stack use is a few
// kilobytes. The rest of the room is never touched.
constexpr std::size_t DECODER_STACK = std::size_t{256} << 10;
constexpr std::size_t GUARD_PAGE = 4096;

// A futex word that changes whenever what its waiters wait for may have
// changed; `sleepers` spares the wake-up call where nobody sleeps.
struct Event {
    std::atomic<std::uint32_t> generation{0};
    std::atomic<std::uint32_t> sleepers{0};
};

long futex(std::atomic<std::uint32_t>* word, int operation, std::uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), operation, value, nullptr, nullptr, 0);
}

// Returns once ready() holds. The generation is read before ready() is
// asked, so a change announced in between makes the wait return at once.
template <typename Ready>
void wait_until(Event& event, Ready ready) {
    for (;;) {
        std::uint32_t seen = event.generation.load();
        if (ready()) return;
        event.sleepers.fetch_add(1);
        if (!ready()) futex(&event.generation, FUTEX_WAIT_PRIVATE, seen);
        event.sleepers.fetch_sub(1);
    }
}

void announce(Event& event) {
    event.generation.fetch_add(1);
    if (event.sleepers.load() != 0) futex(&event.generation, FUTEX_WAKE_PRIVATE, INT_MAX);
}

struct RingSlot {
    unsigned char* bytes;
    // The block it holds, counted from 1 (0: none yet), published after
    // `why`, the reason it does not decode (nullptr when it does).
    std::atomic<std::uint64_t> holds{0};
    const char* why;
};

RingSlot ring[RING_SLOTS];
ZSTD_DCtx* thread_context[DECODER_THREADS];
pthread_t decoder_thread[DECODER_THREADS];
unsigned running_threads = 0;
// The next block a thread claims; the blocks the main thread has moved
// past (their buffers may be filled again); set to stop the threads.
std::atomic<std::uint64_t> next_claimed{0};
std::atomic<std::uint64_t> released{0};
std::atomic<bool> stopping{false};
Event slot_freed;
Event block_decoded;

// What read_next_block returns for a block that decodes but does not match
// the checksum table: its own message names it (MSG_BLOCK_CHECKSUM_MISMATCH).
constexpr const char CHECKSUM_MISMATCH[] = "its checksum does not match";

// Fills `out` with the stream bytes of block `index`, whose stored bytes
// start at `stored`, and checks them; nullptr when they are sound, else why
// not.
const char* decode_block(ZSTD_DCtx* own, std::uint64_t index, const unsigned char* stored,
                         unsigned char* out) {
    std::uint32_t field = read_le32(block_table + index * COMPRESSED_TABLE_FIELD);
    std::uint32_t bytes = compressed_block_stream_bytes(stream_size, block_size, index);
    if (const char* why = read_compressed_block(own, field, stored, out, bytes)) return why;
    // A frame's own checksum was checked as it was decoded; the table's
    // is checked all the same, so that every block meets the same check.
    return stream_block_intact(index, out, bytes) ? nullptr : CHECKSUM_MISMATCH;
}

void* decode_ahead(void* own_context) {
    auto* own = static_cast<ZSTD_DCtx*>(own_context);
    // Where this thread's walk of the table has got to: the blocks it
    // claims only ever grow.
    std::uint64_t walked = 0;
    const unsigned char* stored = first_frame;
    for (;;) {
        std::uint64_t index = next_claimed.fetch_add(1);
        if (index >= block_count) return nullptr;
        for (; walked < index; ++walked) {
            stored += read_le32(block_table + walked * COMPRESSED_TABLE_FIELD) & COMPRESSED_BLOCK_COUNT_MASK;
        }
        wait_until(slot_freed, [index] { return stopping.load() || index < released.load() + RING_SLOTS; });
        if (stopping.load()) return nullptr;
        RingSlot& slot = ring[index % RING_SLOTS];
        slot.why = decode_block(own, index, stored, slot.bytes);
        slot.holds.store(index + 1);
        announce(block_decoded);
    }
}

// Test builds only (the launchers that tests inject faults into, built
// with MOLVEX_DECODE_AHEAD_SWITCH): MOLVEX_TEST_DECODE_AHEAD=always decodes
// ahead whatever the payload's length and the CPU count, =never never
// does. The prebuilt launchers read no such variable.
#ifdef MOLVEX_DECODE_AHEAD_SWITCH
constexpr const char DECODE_AHEAD_SWITCH[] = "MOLVEX_TEST_DECODE_AHEAD";
#endif

// How many threads decode ahead: none for a payload too short to win the
// threads' start back, or with one CPU to run on (the affinity mask's).
unsigned decoder_threads() {
#ifdef MOLVEX_DECODE_AHEAD_SWITCH
    if (const char* forced = std::getenv(DECODE_AHEAD_SWITCH)) {
        if (std::strcmp(forced, "always") == 0) return DECODER_THREADS;
        if (std::strcmp(forced, "never") == 0) return 0;
    }
#endif
    if (block_count < AHEAD_MIN_BLOCKS) return 0;
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
    auto spare = static_cast<unsigned>(CPU_COUNT(&cpus) - 1);
    return spare < DECODER_THREADS ? spare : DECODER_THREADS;
}

// Maps the memory of `threads` decoder threads (none: the main thread's
// decoding) and sets the contexts and the buffers up in it. False when
// there is no memory.
bool map_decoding(unsigned threads) {
    std::size_t decoder = (ZSTD_estimateDCtxSize() + 63) & ~static_cast<std::size_t>(63);
    std::size_t slot = (CARRY_CAPACITY + block_size + 63) & ~static_cast<std::size_t>(63);
    std::size_t stacks = threads * (GUARD_PAGE + DECODER_STACK);
    std::size_t contexts = threads == 0 ? 1 : threads;
    std::size_t slots = threads == 0 ? 1 : RING_SLOTS;
    mapping_size = stacks + contexts * decoder + slots * slot;
    // An anonymous mapping takes no descriptor: -1 is what mmap(2) asks for.
    constexpr int ANONYMOUS = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    // cppcheck-suppress invalidFunctionArg
    mapping = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return false;
    auto* at = static_cast<unsigned char*>(mapping);
    for (unsigned i = 0; i < threads; ++i) {
        // Without its guard page, a stack that overflowed would run into
        // the memory below it.
        if (mprotect(at + i * (GUARD_PAGE + DECODER_STACK), GUARD_PAGE, PROT_NONE) != 0) break;
    }
    at += stacks;
    for (std::size_t i = 0; i < contexts; ++i, at += decoder) {
        ZSTD_DCtx* made = ZSTD_initStaticDCtx(at, decoder);
        if (made == nullptr) {
            munmap(mapping, mapping_size);
            return false;
        }
        if (i < threads) thread_context[i] = made;
        if (i == 0) context = made;
    }
    for (std::size_t i = 0; i < slots; ++i, at += slot) {
        ring[i].bytes = at + CARRY_CAPACITY;
        ring[i].holds.store(0);
    }
    block_area = ring[0].bytes;
    return true;
}

// Starts up to `threads` decoder threads on the mapping's stacks, with
// every signal blocked in them. Where none can be started, the main thread
// decodes after all.
void start_decoder_threads(unsigned threads) {
    next_claimed.store(0);
    released.store(0);
    stopping.store(false);
    sigset_t all;
    sigset_t kept;
    sigfillset(&all);
    // A thread starts with its creator's mask; the main thread's own comes
    // back at once, and a signal that arrived meanwhile reaches it then.
    pthread_sigmask(SIG_SETMASK, &all, &kept);
    for (unsigned i = 0; i < threads; ++i) {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) break;
        unsigned char* stack =
            static_cast<unsigned char*>(mapping) + i * (GUARD_PAGE + DECODER_STACK) + GUARD_PAGE;
        bool started = pthread_attr_setstack(&attributes, stack, DECODER_STACK) == 0 &&
                       pthread_create(&decoder_thread[i], &attributes, decode_ahead, thread_context[i]) == 0;
        pthread_attr_destroy(&attributes);
        if (!started) break;
        ++running_threads;
    }
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
}

// Tells the decoder threads to stop and waits for them: a thread in the
// middle of a block finishes it first.
void stop_decoder_threads() {
    if (running_threads == 0) return;
    stopping.store(true);
    announce(slot_freed);
    for (unsigned i = 0; i < running_threads; ++i) pthread_join(decoder_thread[i], nullptr);
    running_threads = 0;
}

[[noreturn]] void end_damaged_block(std::uint64_t index, const char* why, void (*before_failure)()) {
    std::fprintf(stderr, MSG_BLOCK_DAMAGED, static_cast<unsigned long long>(index) + 1,
                 static_cast<unsigned long long>(block_count), why);
    before_failure();
    end_failed_run();
}

[[noreturn]] void end_out_of_memory(void (*before_failure)()) {
    std::puts(MSG_OUT_OF_MEMORY);
    before_failure();
    end_failed_run();
}

}  // namespace

bool have_decoder() { return true; }

bool open_compressed_payload(PayloadWindow* window) {
    const unsigned char* begin = payload_begin();
    if (const char* problem = compressed_layout_problem(begin, payload_size())) {
        // Other magic reads as a missing header, as for a stored payload.
        if (problem == COMPRESSED_DAMAGE_HEADER) return false;
        std::fprintf(stderr, MSG_COMPRESSED_LAYOUT_DAMAGED, problem);
        std::exit(EXIT_LAUNCHER_FAILURE);
    }
    // Read anew: the threads of an earlier reading stop, and the memory
    // is set up for this one as its first block is taken.
    close_compressed_payload();
    block_size = read_le32(begin + COMPRESSED_BLOCK_SIZE_OFFSET);
    stream_size = read_le64(begin + COMPRESSED_STREAM_SIZE_OFFSET);
    block_count = compressed_block_count(stream_size, block_size);
    block_table = begin + COMPRESSED_TABLE_OFFSET;
    first_frame = block_table + block_count * COMPRESSED_TABLE_FIELD;
    next_frame = first_frame;
    next_block = 0;
    stream_behind = stream_size;
    *window = {next_frame, next_frame, true};
    return true;
}

namespace {

// Maps the decoding's memory for the first block, and starts the decoder
// threads where they pay (`ahead`: the unpacking, not the self-service's
// reading). False when there is no memory.
bool set_decoding_up(bool ahead) {
    unsigned threads = ahead ? decoder_threads() : 0;
    if (map_decoding(threads)) {
        if (threads != 0) start_decoder_threads(threads);
        return true;
    }
    // Less memory may still do.
    return threads != 0 && map_decoding(0);
}

// The main thread's decoding of the next block, which must exist, into
// block_area. Returns why it could not, as read_next_block does.
const char* decode_next_block(PayloadWindow* window, std::size_t kept, std::uint64_t index) {
    std::uint32_t field = read_le32(block_table + index * COMPRESSED_TABLE_FIELD);
    std::uint32_t bytes = compressed_block_stream_bytes(stream_size, block_size, index);
    const unsigned char* stored = next_frame;
    next_frame += field & COMPRESSED_BLOCK_COUNT_MASK;
    // A stored block is read in place unless bytes before it must stay in
    // front of it.
    if ((field & COMPRESSED_BLOCK_STORED) && kept == 0) {
        release_payload_behind(stored);
        if (!stream_block_intact(index, stored, bytes)) return CHECKSUM_MISMATCH;
        window->cursor = stored;
        window->limit = stored + bytes;
        return nullptr;
    }
    if (kept > CARRY_CAPACITY) return DAMAGE_NAME_TOO_LONG;
    std::memmove(block_area - kept, window->cursor, kept);
    // The image's blocks before this one have been read, the bytes kept
    // from the last one included.
    release_payload_behind(stored);
    if (const char* why = decode_block(context, index, stored, block_area)) return why;
    window->cursor = block_area - kept;
    window->limit = block_area + bytes;
    return nullptr;
}

// Takes the next block from the ring once a thread has decoded it. The
// window's kept bytes lie in the previous block's buffer, which is handed
// back to the threads once they are copied.
const char* take_decoded_block(PayloadWindow* window, std::size_t kept, std::uint64_t index) {
    if (kept > CARRY_CAPACITY) return DAMAGE_NAME_TOO_LONG;
    RingSlot& slot = ring[index % RING_SLOTS];
    wait_until(block_decoded, [&slot, index] { return slot.holds.load() == index + 1; });
    if (slot.why != nullptr) return slot.why;
    // The image's blocks before this one have been decoded: their pages go
    // back, as the main thread's own decoding hands them back.
    const unsigned char* stored = next_frame;
    next_frame += read_le32(block_table + index * COMPRESSED_TABLE_FIELD) & COMPRESSED_BLOCK_COUNT_MASK;
    release_payload_behind(stored);
    std::memmove(slot.bytes - kept, window->cursor, kept);
    released.store(index);
    announce(slot_freed);
    window->cursor = slot.bytes - kept;
    window->limit = slot.bytes + compressed_block_stream_bytes(stream_size, block_size, index);
    return nullptr;
}

// Moves the window on to the next block, which must exist. Returns why it
// could not, with the block's index in `failed`: the reason a block does not
// decode, or MSG_OUT_OF_MEMORY.
const char* read_next_block(PayloadWindow* window, std::uint64_t* failed, bool ahead) {
    auto kept = static_cast<std::size_t>(window->limit - window->cursor);
    if (block_area == nullptr && !set_decoding_up(ahead)) return MSG_OUT_OF_MEMORY;
    std::uint64_t index = next_block++;
    *failed = index;
    stream_behind -= compressed_block_stream_bytes(stream_size, block_size, index);
    return running_threads != 0 ? take_decoded_block(window, kept, index)
                                : decode_next_block(window, kept, index);
}

}  // namespace

bool advance_compressed_window(PayloadWindow* window, void (*before_failure)()) {
    if (next_block == block_count) return false;
    std::uint64_t index = 0;
    const char* why = read_next_block(window, &index, true);
    if (why == nullptr) return true;
    // The threads decode nothing more that the run would throw away.
    stop_decoder_threads();
    if (why == MSG_OUT_OF_MEMORY) end_out_of_memory(before_failure);
    if (why == CHECKSUM_MISMATCH) end_checksum_mismatch(index, before_failure);
    end_damaged_block(index, why, before_failure);
}

int advance_compressed_window_telling(PayloadWindow* window, char* problem, std::size_t capacity) {
    if (next_block == block_count) return 0;
    std::uint64_t index = 0;
    const char* why = read_next_block(window, &index, false);
    if (why == nullptr) return 1;
    if (why == MSG_OUT_OF_MEMORY) {
        std::snprintf(problem, capacity, "%s\n", MSG_OUT_OF_MEMORY);
    } else if (why == CHECKSUM_MISMATCH) {
        tell_checksum_mismatch(index, problem, capacity);
    } else {
        std::snprintf(problem, capacity, MSG_BLOCK_DAMAGED, static_cast<unsigned long long>(index) + 1,
                      static_cast<unsigned long long>(block_count), why);
    }
    return -1;
}

std::uint64_t compressed_bytes_behind_window() { return stream_behind; }

std::uint64_t compressed_stream_size() { return stream_size; }

void close_compressed_payload() {
    stop_decoder_threads();
    if (block_area == nullptr) return;
    munmap(mapping, mapping_size);
    block_area = nullptr;
    context = nullptr;
}
