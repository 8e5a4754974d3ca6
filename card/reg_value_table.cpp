/*
 * Moves tables of registry values between memory and one key. RegValueTableIo opens or creates the
 * key, passes it to WriteRows or ReadRows and closes it before returning; both helpers stop at the
 * first row that fails. RegReadDword stands apart from the tables and works on a key its caller
 * has already opened.
 */
#include "card/reg_value_table.h"

DWORD RegValueDataSize(DWORD type, const void* data) {
    const WCHAR* text = static_cast<const WCHAR*>(data);
    switch (type) {
        case REG_SZ:
            return (TextLength(text) + 1) * sizeof(WCHAR);
        case REG_DWORD:
            return sizeof(DWORD);
        case REG_MULTI_SZ: {
            // Every text with its terminator, then the closing empty text.
            DWORD characters = 0;
            // For the texts "a" and "bc" the count steps 0, 2, 5, where it meets the closing empty
            // text, so the size is that of 6 characters.
            while (text[characters] != 0) {
                characters += TextLength(text + characters) + 1;
            }
            return (characters + 1) * sizeof(WCHAR);
        }
        default:
            return 0;
    }
}

int RegReadDword(REGKEY key, const WCHAR* name, DWORD* value, RegDwordSize sizes) {
    // Starts at zero because a value shorter than 4 bytes fills only part of it.
    DWORD read = 0;
    DWORD size = sizeof(read);
    DWORD type = 0;
    if (KeyQueryValue(key, name, &type, reinterpret_cast<BYTE*>(&read), &size) != ERROR_SUCCESS) {
        return 0;
    }
    if (sizes == REG_DWORD_EXACTLY_4 && size != sizeof(read)) return 0;
    *value = read;
    return 1;
}

static int WriteRows(REGKEY key, const RegValueEntry* rows) {
    for (const RegValueEntry* row = rows; row->Name != 0; ++row) {
        if (row->Type != REG_SZ && row->Type != REG_DWORD && row->Type != REG_MULTI_SZ) return 0;
        // A row without data would fault inside the write; refuse it before touching it.
        if (row->Data == 0) return 0;
        DWORD size = RegValueDataSize(row->Type, row->Data);
        if (KeySetValue(key, row->Name, row->Type, static_cast<const BYTE*>(row->Data), size) !=
            ERROR_SUCCESS) {
            return 0;
        }
    }
    return 1;
}

static int ReadRows(REGKEY key, RegValueEntry* rows) {
    // Size is overwritten with the bytes read, so a table used for a second read needs its
    // capacities set again.
    for (RegValueEntry* row = rows; row->Name != 0; ++row) {
        if (KeyQueryValue(key, row->Name, &row->Type, static_cast<BYTE*>(row->Data), &row->Size) !=
            ERROR_SUCCESS) {
            return 0;
        }
    }
    return 1;
}

int RegValueTableIo(const WCHAR* keyPath, RegValueEntry* rows, DWORD mode, DWORD overwrite) {
    if (keyPath == 0 || rows == 0) return 0;

    REGKEY key = 0;
    int opened = KeyOpen(keyPath, &key) == ERROR_SUCCESS;

    if (mode == REG_TABLE_WRITE) {
        // This open only tests whether the key exists; its handle is dropped before KeyCreate
        // supplies the one used for writing.
        if (opened) {
            KeyClose(key);
            if (overwrite == 0) return 1;
        }
        DWORD disposition = 0;
        if (KeyCreate(keyPath, &key, &disposition) != ERROR_SUCCESS) return 0;
        int written = WriteRows(key, rows);
        KeyClose(key);
        return written;
    }

    if (!opened) return 0;
    int read = ReadRows(key, rows);
    KeyClose(key);
    return read;
}
