/* A small parser of "TLV1" records, the target of examples/fuzzer/fuzz.js.
 *
 * Input: the magic "TLV1", then records of a type byte, a length byte and
 * that many bytes of payload. Records change a 64-byte table:
 *   'S' set:   pairs (index, value): table[index] = value, for index < 64
 *   'K' key:   exactly "OK" allows the fill records after it
 *   'F' fill:  exactly 3 bytes (start, count, value): table[start ..
 *              start + count) = value, for start < 64, once allowed
 *   'X' xor:   every payload byte is xored into table[0]
 * parse() returns the number of records, or a negative number for an input
 * that is not TLV1 or whose last record is cut short.
 *
 * The planted bug: 'F' checks its start but not start + count, so a fill
 * past the end of the table writes beyond it. Reaching it takes the key,
 * two bytes that random changes alone all but never get right together;
 * each byte that matches is a new edge, which coverage sees.
 *
 * Built freestanding into position-independent bytes with no data of their
 * own (build.sh); the harness calls parse(input, length, table) with the
 * System V calling convention. */
#include <stdint.h>

int parse(const uint8_t *input, uint32_t length, uint8_t *table) {
    if (length < 4 || input[0] != 'T' || input[1] != 'L' || input[2] != 'V' || input[3] != '1') {
        return -1;
    }
    uint32_t position = 4;
    int records = 0;
    int fillAllowed = 0;
    while (position + 2 <= length) {
        uint8_t type = input[position];
        uint8_t size = input[position + 1];
        position += 2;
        if (position + size > length) {
            return -2;
        }
        const uint8_t *payload = input + position;
        if (type == 'S') {
            for (uint32_t i = 0; i + 1 < size; i += 2) {
                if (payload[i] < 64) {
                    table[payload[i]] = payload[i + 1];
                }
            }
        } else if (type == 'K') {
            if (size == 2 && payload[0] == 'O' && payload[1] == 'K') {
                fillAllowed = 1;
            }
        } else if (type == 'F') {
            if (size == 3 && fillAllowed) {
                uint32_t start = payload[0];
                uint32_t count = payload[1];
                if (start < 64) { /* the bug: start + count may pass 64 */
                    for (uint32_t i = 0; i < count; i++) {
                        table[start + i] = payload[2];
                    }
                }
            }
        } else if (type == 'X') {
            for (uint32_t i = 0; i < size; i++) {
                table[0] ^= payload[i];
            }
        }
        position += size;
        records++;
    }
    return records;
}
