/*
 * Turns the account's local id into its decimal digits as a string, so 0 gives "0".
 */
#include "Items/AccountFolder.h"

CRMString AccountFolderName(uint64_t local)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + local % 10);
        local /= 10;
    } while (local != 0);
    CRMString out;
    while (n > 0) out += static_cast<WCHAR>(digits[--n]);
    return out;
}
