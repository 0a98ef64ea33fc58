// Modules and their resources: the built-in system module ("coredll.dll") whose
// functions are looked up by name, resource libraries opened as data files
// (resource packs, Platform/ResourcePack.h), and the program's own resources
// (bitmaps, icons, ...) registered per module by the program at start-up.
//
// A bare library name is looked for in the application directory, then in the
// running program's folder, then in the device's \Windows.
//
// Threads: any thread. Ownership: a data-file module stays loaded until FreeLibrary;
// resource bytes (LockResource) stay valid as long as their module is loaded.
#pragma once

#include <string>
#include <vector>

#include "Platform/WindowMessages.h"

namespace plat {

typedef HINSTANCE HMODULE;
typedef void* FARPROC;
struct HRSRC__;
typedef HRSRC__* HRSRC;
typedef void* HGLOBAL;
struct HICON__;
typedef HICON__* HICON;

constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// Resource names and types: a small number (MAKEINTRESOURCE) or a text.
inline LPCWSTR MAKEINTRESOURCE(uintptr_t id) { return reinterpret_cast<LPCWSTR>(id); }
inline bool IS_INTRESOURCE(LPCWSTR p) { return reinterpret_cast<uintptr_t>(p) < 0x10000; }
// RT_GROUP_ICON as a type name in resource packs.
constexpr char16_t kGroupIconType[] = u"GROUP_ICON";
constexpr char16_t kBitmapType[] = u"BITMAP";

// The folder a bare library name is looked for first (the application directory).
void SetApplicationDirectory(const std::string& nativePath);

// Built-in modules only ("coredll.dll"); nullptr with ERROR_MOD_NOT_FOUND otherwise.
HMODULE LoadLibrary(LPCWSTR name);
// With LOAD_LIBRARY_AS_DATAFILE: opens a resource pack; nullptr with
// ERROR_MOD_NOT_FOUND (no file) or ERROR_BAD_EXE_FORMAT (a damaged pack).
HMODULE LoadLibraryEx(LPCWSTR name, void* reserved, DWORD flags);
bool FreeLibrary(HMODULE module);
FARPROC GetProcAddress(HMODULE module, LPCWSTR procName);

// Test switch: "coredll.dll" without its light functions.
void SetCoreLightExports(bool present);

HRSRC FindResource(HMODULE module, LPCWSTR name, LPCWSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
const void* LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
// An icon group of a module; nullptr when missing. IconBytes gives its picture.
HICON LoadIcon(HMODULE module, LPCWSTR name);
bool IconBytes(HICON icon, const BYTE** data, DWORD* size);

// The program's own resources: copies the bytes under (module, type, id).
void RegisterProgramResource(HMODULE module, const std::u16string& type, DWORD id,
                             const std::vector<BYTE>& bytes);

}  // namespace plat
