#include <stddef.h>

/* Rotates every ASCII letter of s[0..n) by 13 places, in place.
   Returns how many bytes were letters (and so were changed). */
size_t rot13(char *s, size_t n)
{
    size_t changed = 0;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') {
            s[i] = (char)('a' + (c - 'a' + 13) % 26);
            changed++;
        } else if (c >= 'A' && c <= 'Z') {
            s[i] = (char)('A' + (c - 'A' + 13) % 26);
            changed++;
        }
    }
    return changed;
}
