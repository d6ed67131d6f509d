/* Symbols through which the linked launcher finds its attached payload.
   Included by the C++ side (payload_image.cpp) and by the assembler file
   that embeds the payload bytes (payload_image.S), so the names exist once. */
#ifndef MOLVEX_PAYLOAD_SYMBOLS_H
#define MOLVEX_PAYLOAD_SYMBOLS_H

/* The first byte of the payload. */
#define MOLVEX_PAYLOAD_START molvex_payload_start
/* A 64-bit pointer to the first byte: read through a full-width relocation,
   so that the code never addresses the payload with a 32-bit offset. */
#define MOLVEX_PAYLOAD_ADDRESS molvex_payload_address
/* The payload's size in bytes, as a 64-bit constant. */
#define MOLVEX_PAYLOAD_SIZE molvex_payload_size

#endif
