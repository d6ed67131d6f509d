/* The payload's place in the launcher image, and the record through which
   the launcher learns the payload's size and its settings (layout in
   payload_symbols.h).

   Assembled once by the project's build. The payload here is a one-byte
   placeholder whose only purpose is to make the linker lay out the section
   .lrodata, the one in which the x86-64 linker keeps large read-only data:
   after everything else, in a loadable segment of its own. molvex-pack puts
   the real payload there. The launcher reaches the payload only through the
   64-bit address below and the size in the record. */
#include "payload_symbols.h"

        /* No alignment: the payload is then the first and only thing in
           the output section .lrodata, so tools find it at the section's
           start (a larger alignment makes the linker pad in front of it). */
        .section .lrodata.molvex_payload, "a", @progbits
        .hidden MOLVEX_PAYLOAD_START
        .globl MOLVEX_PAYLOAD_START
MOLVEX_PAYLOAD_START:
        .byte 0

        .section .data.rel.ro.molvex_payload, "aw", @progbits
        .balign 8
        .hidden MOLVEX_PAYLOAD_ADDRESS
        .globl MOLVEX_PAYLOAD_ADDRESS
MOLVEX_PAYLOAD_ADDRESS:
        .quad MOLVEX_PAYLOAD_START

        .section MOLVEX_RECORD_SECTION, "a", @progbits
        .balign 8
        .hidden MOLVEX_RECORD
        .globl MOLVEX_RECORD
MOLVEX_RECORD:
        .ascii MOLVEX_RECORD_MAGIC
        .long MOLVEX_RECORD_VERSION
        .long MOLVEX_RECORD_SIZE
        .quad 0
        .zero MOLVEX_RECORD_STOP_SIGNAL_OFFSET - MOLVEX_RECORD_MODE_OFFSET
        .long MOLVEX_STOP_DEFAULT
        .long MOLVEX_GRACE_DEFAULT
        .zero MOLVEX_RECORD_SIZE - MOLVEX_RECORD_GRACE_OFFSET - 4

        .section .note.GNU-stack, "", @progbits
