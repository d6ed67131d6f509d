/* Embeds a payload file into the floor programs' read-only image, in the
   same kind of section the launcher uses, reached through a 64-bit address,
   with its size beside it as the launcher has it in its record. */
#ifndef FLOOR_PAYLOAD_FILE
#error "FLOOR_PAYLOAD_FILE must name the payload file"
#endif

        .section .lrodata.floor_payload, "al", @progbits
floor_payload_start:
        .incbin FLOOR_PAYLOAD_FILE
floor_payload_end:

        .section .data.rel.ro.floor_payload, "aw", @progbits
        .balign 8
        .hidden floor_payload_address
        .globl floor_payload_address
floor_payload_address:
        .quad floor_payload_start
        .hidden floor_payload_size
        .globl floor_payload_size
floor_payload_size:
        .quad floor_payload_end - floor_payload_start

        .section .note.GNU-stack, "", @progbits
