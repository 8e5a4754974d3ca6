// A table of registry values written to or read from one key in one call.
#ifndef ZAN_CARD_REG_VALUE_TABLE_H
#define ZAN_CARD_REG_VALUE_TABLE_H

#include "platform/platform.h"

// One row; a table ends with a row whose Name is null.
struct RegValueEntry {
    const WCHAR* Name;
    DWORD Type;  // REG_SZ, REG_DWORD or REG_MULTI_SZ; read mode: receives the stored type
    DWORD Size;  // read mode: capacity of Data in bytes on entry, bytes read on return
    void* Data;  // text, 32-bit number or list of texts
};

enum { REG_TABLE_READ = 0, REG_TABLE_WRITE = 1 };

// keyPath is under HKLM. mode REG_TABLE_WRITE writes the rows (overwrite 0 leaves an existing
// key untouched and succeeds); any other mode reads them. 1 on success, 0 on failure; rows before
// a failing row stay written or read.
int RegValueTableIo(const WCHAR* keyPath, RegValueEntry* rows, DWORD mode, DWORD overwrite);

// Bytes a value of this type takes in the registry, 0 for a type the table cannot write.
DWORD RegValueDataSize(DWORD type, const void* data);

// Which stored sizes RegReadDword takes for a 32-bit value.
enum RegDwordSize {
    REG_DWORD_EXACTLY_4,  // exactly 4 bytes; anything else counts as missing
    REG_DWORD_UP_TO_4     // up to 4 bytes, taken as the low bytes of the value
};
// One 32-bit value of an open key into *value, whatever its type. 1 when it was read; 0 when it
// is missing or of a size the rule refuses, and then *value is left as it was.
int RegReadDword(REGKEY key, const WCHAR* name, DWORD* value, RegDwordSize sizes);

#endif  // ZAN_CARD_REG_VALUE_TABLE_H
