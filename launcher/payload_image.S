/* Embeds the payload file into the launcher's read-only image.
   The packer assembles this file with MOLVEX_PAYLOAD_FILE defined as the
   quoted path of the payload bytes and links it with the launcher archive.

   The bytes go into .lrodata, the section in which the x86-64 linker keeps
   large read-only data, after everything else, so a payload of any size
   never pushes code or small data beyond the reach of 32-bit offsets. The
   launcher reaches the payload only through the 64-bit address and size
   below. */
#include "payload_symbols.h"

#ifndef MOLVEX_PAYLOAD_FILE
#error "MOLVEX_PAYLOAD_FILE must name the payload file"
#endif

        /* No alignment: the payload is then the first and only thing in
           the output section .lrodata, so tools find it at the section's
           start (a larger alignment makes the linker pad in front of it). */
        .section .lrodata.molvex_payload, "al", @progbits
        .hidden MOLVEX_PAYLOAD_START
        .globl MOLVEX_PAYLOAD_START
MOLVEX_PAYLOAD_START:
        .incbin MOLVEX_PAYLOAD_FILE
molvex_payload_end:

        .section .data.rel.ro.molvex_payload, "aw", @progbits
        .balign 8
        .hidden MOLVEX_PAYLOAD_ADDRESS
        .globl MOLVEX_PAYLOAD_ADDRESS
MOLVEX_PAYLOAD_ADDRESS:
        .quad MOLVEX_PAYLOAD_START

        .section .rodata.molvex_payload, "a", @progbits
        .balign 8
        .hidden MOLVEX_PAYLOAD_SIZE
        .globl MOLVEX_PAYLOAD_SIZE
MOLVEX_PAYLOAD_SIZE:
        .quad molvex_payload_end - MOLVEX_PAYLOAD_START

        .section .note.GNU-stack, "", @progbits
