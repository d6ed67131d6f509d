/* Embeds a payload file into the floor program's read-only image, in the
   same kind of section the launcher uses, reached through a 64-bit address. */
#ifndef FLOOR_PAYLOAD_FILE
#error "FLOOR_PAYLOAD_FILE must name the payload file"
#endif

        .section .lrodata.floor_payload, "al", @progbits
floor_payload_start:
        .incbin FLOOR_PAYLOAD_FILE

        .section .data.rel.ro.floor_payload, "aw", @progbits
        .balign 8
        .hidden floor_payload_address
        .globl floor_payload_address
floor_payload_address:
        .quad floor_payload_start

        .section .note.GNU-stack, "", @progbits
