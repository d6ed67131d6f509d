/* How a packed launcher finds its payload: the symbols of payload_image.S
   and the layout of the record in it that molvex-pack fills in. Included by
   the C++ side (payload_image.cpp and record_fields.cpp, and the packer
   through image_record.hpp) and by the assembler file, so each name and
   number exists once.

   The launcher is linked once, by the project's build, with a one-byte
   placeholder as its payload. That placeholder is the only content of the
   output section .lrodata, which the linker lays out after everything else
   in a loadable segment of its own. molvex-pack copies the launcher, puts
   the payload where the placeholder was, grows that segment and the section
   to the payload's size and writes the size into the record. The address
   of the payload does not change, so the relocated pointer below stays
   right whatever the size. */
#ifndef MOLVEX_PAYLOAD_SYMBOLS_H
#define MOLVEX_PAYLOAD_SYMBOLS_H

/* The first byte of the payload. */
#define MOLVEX_PAYLOAD_START molvex_payload_start
/* A 64-bit pointer to the first byte: read through a full-width relocation,
   so that the code never addresses the payload with a 32-bit offset. */
#define MOLVEX_PAYLOAD_ADDRESS molvex_payload_address
/* The record: read-only, in a section of its own so that molvex-pack finds
   it in the launcher through the section headers. */
#define MOLVEX_RECORD molvex_record
#define MOLVEX_RECORD_SECTION .molvex_record

/* Record layout, little-endian, byte offsets from its start:
     0  magic         8   MOLVEX_RECORD_MAGIC
     8  version       4   MOLVEX_RECORD_VERSION
    12  record size   4   MOLVEX_RECORD_SIZE, the reserved room included
    16  payload size  8   filled in by molvex-pack; 0 in the linked launcher
    24  mode          4   MOLVEX_MODE_PER_RUN (0) or MOLVEX_MODE_REUSE (1)
    28  encoding      4   the payload's format: MOLVEX_ENCODING_STORED (0),
                          payload_format.hpp, or MOLVEX_ENCODING_ZSTD (1),
                          compressed_format.hpp
    32  content key   40  reuse mode: the payload's key (CACHE_KEY_LENGTH
                          lower-case hex digits), NUL-terminated
    72  stop signal   4   what a termination request reaches the main
                          program as: MOLVEX_STOP_SIGINT (0) or
                          MOLVEX_STOP_RECEIVED (1), the signal that arrived
    76  grace period  4   seconds the main program is given to end after a
                          termination request before it is killed;
                          MOLVEX_GRACE_UNLIMITED: as long as it runs
    80  cache name    176 reuse mode: the name that the cache entry's folder
                          starts with, NUL-terminated
   256  cache root    624 reuse mode: the path template of the folder that
                          holds the cache entries, NUL-terminated
   880  payload       32  the SHA-256 of the payload's bytes
        digest
   912  packer        32  the version of the molvex-pack that made the file,
        version           NUL-terminated
   944  check block   4   the stream bytes per checksum of the checksum
        size              table (block_checksum.hpp); 0: no table
   948  (zero)        4
   952  checksum      8   the checksum table's byte count; it follows the
        table size        entry list (or the payload) in its segment
   960  (zero)        56
  1016  entry list    8   reuse mode: the size of the payload's entry list
                          (payload_format.hpp), which follows the payload
                          in its segment; 0 in per-run mode
  1024  end
   Text fields are zero after their terminator; the cache's are entirely
   zero in per-run mode. Settings that later versions keep beside the
   payload take room that is zero today and raise the version; the record's
   place and size stay.

   Earlier versions, which molvex-pack still reads and whose zero room
   reads as "no checksum table" to the launcher: version 5 had no checksum
   table; version 4 had, besides, no
   encoding (its payloads are all stored); version 3 had, besides, no
   digest and no packer version, and its cache root took 760 bytes up to
   the entry list; version 2 had, besides, no stop settings (its content
   key field took 48 bytes, zero after the key). */
#define MOLVEX_RECORD_MAGIC "MOLVEXrc"
#define MOLVEX_RECORD_MAGIC_SIZE 8
#define MOLVEX_RECORD_VERSION 6
#define MOLVEX_RECORD_OLDEST_VERSION 2
#define MOLVEX_RECORD_SIZE 1024
#define MOLVEX_RECORD_VERSION_OFFSET 8
#define MOLVEX_RECORD_SIZE_OFFSET 12
#define MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET 16
#define MOLVEX_RECORD_MODE_OFFSET 24
#define MOLVEX_RECORD_ENCODING_OFFSET 28
#define MOLVEX_RECORD_KEY_OFFSET 32
#define MOLVEX_RECORD_KEY_FIELD 40
#define MOLVEX_RECORD_STOP_SIGNAL_OFFSET 72
#define MOLVEX_RECORD_GRACE_OFFSET 76
#define MOLVEX_RECORD_NAME_OFFSET 80
#define MOLVEX_RECORD_NAME_FIELD 176
#define MOLVEX_RECORD_TEMPLATE_OFFSET 256
#define MOLVEX_RECORD_TEMPLATE_FIELD 624
#define MOLVEX_RECORD_V3_TEMPLATE_FIELD 760
#define MOLVEX_RECORD_DIGEST_OFFSET 880
#define MOLVEX_RECORD_DIGEST_FIELD 32
#define MOLVEX_RECORD_PACKER_OFFSET 912
#define MOLVEX_RECORD_PACKER_FIELD 32
#define MOLVEX_RECORD_CHECK_BLOCK_OFFSET 944
#define MOLVEX_RECORD_CHECK_TABLE_OFFSET 952
#define MOLVEX_RECORD_LIST_SIZE_OFFSET 1016

#define MOLVEX_MODE_PER_RUN 0
#define MOLVEX_MODE_REUSE 1

#define MOLVEX_ENCODING_STORED 0
#define MOLVEX_ENCODING_ZSTD 1

/* The stop settings; the linked launcher carries the defaults, which are
   what every launcher did before they could be chosen. */
#define MOLVEX_STOP_SIGINT 0
#define MOLVEX_STOP_RECEIVED 1
#define MOLVEX_STOP_DEFAULT MOLVEX_STOP_SIGINT
#define MOLVEX_GRACE_DEFAULT 5
#define MOLVEX_GRACE_UNLIMITED 0xFFFFFFFF

#endif
