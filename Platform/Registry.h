// The handset registry: keys holding typed values, kept in one SQLite file
// ("registry.db") in the device root and shared by every process of the device.
//
// Names of keys and values are compared without regard to case (per UTF-16 code
// unit, as plat::ToUpper folds them) and keep the case they were created with. A
// sub-key path separates its components with '\'; leading, trailing and repeated
// separators are ignored, so "\Software\Kavro" and "Software\\Kavro\" name one key.
//
// Values: REG_SZ and REG_BINARY hold exactly the bytes written (a string written
// without a terminator is read back without one); REG_DWORD holds 4 bytes. A null or
// empty value name is the key's default value.
//
// RegQueryValueEx never writes past *lpcbData bytes: with a too-small buffer it
// stores the needed count in *lpcbData, writes nothing and returns
// ERROR_MORE_DATA_CODE; with lpData null it only reports type and size.
// RegDeleteKey removes the key with all its sub-keys and values (the handset deletes
// whole subtrees).
//
// Each call is one short transaction; changes are visible to other processes at
// once. The database follows the device root (plat::DeviceRoot) in force at the time
// of the call. Results are the handset's error numbers (LastError.h); the calls
// do not set the last error.
//
// Threads: any thread may call; calls are serialised inside the process. A key
// handle may be used from any thread and must be closed exactly once with
// RegCloseKey. The predefined root handles need no closing.
#pragma once

#include "Platform/LastError.h"
#include "Platform/PlatformTypes.h"

namespace plat {

struct RegKey;
typedef RegKey* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;

// The predefined roots (never dereferenced; recognised by value).
#define HKEY_CLASSES_ROOT (reinterpret_cast<::plat::HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<::plat::HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<::plat::HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<::plat::HKEY>(static_cast<uintptr_t>(0x80000003u)))

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

// Access rights are accepted and not enforced.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Dispositions reported by RegCreateKeyEx.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Registry results beyond those of LastError.h.
constexpr DWORD ERROR_MORE_DATA_CODE = 234;
constexpr DWORD ERROR_KEY_DELETED_CODE = 1018;
constexpr DWORD ERROR_BADDB_CODE = 1009;

// The file name of the registry database inside the device root.
constexpr const char* kRegistryFileName = "registry.db";

// Opens an existing key. subKey null or empty opens hKey itself again.
// ERROR_FILE_NOT_FOUND_CODE when a component is missing.
LONG RegOpenKeyEx(HKEY hKey, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result);

// Opens the key, creating it and every missing component first. lpdwDisposition
// (may be null) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
LONG RegCreateKeyEx(HKEY hKey, LPCWSTR subKey, DWORD reserved, LPWSTR lpClass, DWORD options,
                    REGSAM sam, void* security, PHKEY result, DWORD* lpdwDisposition);

// Reads a value (see the header comment for buffer rules). lpType, lpData and
// lpcbData may each be null (lpData non-null needs lpcbData).
LONG RegQueryValueEx(HKEY hKey, LPCWSTR valueName, DWORD* reserved, DWORD* lpType, BYTE* lpData,
                     DWORD* lpcbData);

// Writes a value of type REG_SZ, REG_BINARY or REG_DWORD (cbData must be 4) with
// exactly cbData bytes. Other types: ERROR_INVALID_PARAMETER_CODE.
LONG RegSetValueEx(HKEY hKey, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* lpData,
                   DWORD cbData);

LONG RegDeleteValue(HKEY hKey, LPCWSTR valueName);

// Deletes subKey of hKey with its whole subtree. An empty subKey (which would delete
// hKey itself or a root) is ERROR_INVALID_PARAMETER_CODE.
LONG RegDeleteKey(HKEY hKey, LPCWSTR subKey);

// Closes a handle from RegOpenKeyEx/RegCreateKeyEx; closing a root is a no-op.
LONG RegCloseKey(HKEY hKey);

}  // namespace plat
