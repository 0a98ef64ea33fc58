// Built-in modules, resource packs opened as data and the program's resources (see
// Platform/Modules.h).
#include "Platform/Modules.h"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"
#include "Platform/LastError.h"
#include "Platform/ResourcePack.h"
#include "Platform/Shell.h"

namespace plat {

namespace {

// Keeps a process-wide registry of modules: a fixed handle for the core library, resource packs
// that LoadLibraryEx reads whole into memory and parses into Resource entries, and program
// resources registered per HINSTANCE. Resource handles are plain Resource pointers, so
// FindResource, LoadResource, LockResource, SizeofResource, LoadIcon and IconBytes pass the same
// pointer along. A resource's data points into bytes owned by its Module, so a handle is usable
// only while that module stays registered. The registry mutex guards every map and setting.
struct Resource {
    std::u16string type;  // upper-case
    DWORD id = 0;
    const BYTE* data = nullptr;
    DWORD size = 0;
};

// refs starts at 1 for each LoadLibraryEx, and FreeLibrary removes the module when it drops to 0;
// resources point into bytes or ownBytes, so both must live as long as the resources do.
struct Module {
    bool builtin = false;
    int refs = 1;
    std::vector<BYTE> bytes;  // a data file's whole content
    std::vector<std::unique_ptr<Resource>> resources;
    std::vector<std::unique_ptr<std::vector<BYTE>>> ownBytes;  // program resources
};

// The handle LoadLibrary returns for the core library; it lies below the first data-file handle,
// and data-file handles only grow, so the two never collide.
constexpr uintptr_t kCoreDll = 0x7C000000;

struct Registry {
    std::mutex mutex;
    std::map<uintptr_t, std::unique_ptr<Module>> modules;        // data files
    std::map<uintptr_t, std::unique_ptr<Module>> programModules;  // by HINSTANCE
    // Data-file handles start here and advance by 0x10000 per load: the first pack gets 0x7D000000
    // and the second 0x7D010000.
    uintptr_t next = 0x7D000000;
    std::string appDir;
    bool lightExports = true;
};

Registry& TheRegistry()
{
    // Allocated once and never deleted, so the registry stays usable during static destruction at
    // exit.
    static Registry* r = new Registry;
    return *r;
}

std::u16string Upper(std::u16string s)
{
    // Only ASCII a to z are folded, which is how resource types are both stored and compared.
    for (auto& c : s)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - 32);
    return s;
}

std::u16string TypeName(LPCWSTR type)
{
    if (!type)
        return u"";
    if (IS_INTRESOURCE(type)) {
        switch (reinterpret_cast<uintptr_t>(type)) {
        case 2:
            return kBitmapType;
        case 14:
            return kGroupIconType;
        default:
            // Any other integer type is named by '#' and its decimal value, so 5 becomes "#5".
            return u"#" + Utf8ToWide(std::to_string(reinterpret_cast<uintptr_t>(type)));
        }
    }
    return Upper(type);
}

bool IsCoreDll(LPCWSTR name)
{
    if (!name)
        return false;
    std::u16string n = Upper(name);
    // The directory part is dropped, so "\Windows\coredll.dll" and "coredll" both match, in any
    // letter case.
    const size_t slash = n.find_last_of(u"\\/");
    if (slash != std::u16string::npos)
        n = n.substr(slash + 1);
    return n == u"COREDLL.DLL" || n == u"COREDLL";
}

bool ReadFile(const std::string& path, std::vector<BYTE>* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string ExeDir()
{
    char buf[4096];
    // readlink does not terminate the buffer, so the string is built from the returned length; the
    // result has no trailing slash.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.find_last_of('/'));
}

// Core lock held: the module of a handle (data file or program), nullptr if none.
Module* FindModuleLocked(Registry& r, HMODULE module)
{
    const uintptr_t key = reinterpret_cast<uintptr_t>(module);
    auto it = r.modules.find(key);
    if (it != r.modules.end())
        return it->second.get();
    auto pit = r.programModules.find(key);
    return pit == r.programModules.end() ? nullptr : pit->second.get();
}

}  // namespace

void SetApplicationDirectory(const std::string& nativePath)
{
    std::lock_guard<std::mutex> lock(TheRegistry().mutex);
    TheRegistry().appDir = nativePath;
}

HMODULE LoadLibrary(LPCWSTR name)
{
    // Only the core library can be loaded by name; every other name fails with
    // ERROR_MOD_NOT_FOUND.
    if (IsCoreDll(name))
        return reinterpret_cast<HMODULE>(kCoreDll);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

HMODULE LoadLibraryEx(LPCWSTR name, void*, DWORD flags)
{
    if (!(flags & LOAD_LIBRARY_AS_DATAFILE) || !name || !*name)
        return LoadLibrary(name);
    const std::u16string wide = name;
    std::vector<std::string> candidates;
    // A bare file name is tried in the application directory, then the executable's directory,
    // then the mapped \Windows folder; a name with a separator is only mapped. The first file that
    // reads is used.
    if (wide.find_first_of(u"\\/") == std::u16string::npos) {
        const std::string bare = WideToUtf8(wide);
        std::string appDir;
        {
            std::lock_guard<std::mutex> lock(TheRegistry().mutex);
            appDir = TheRegistry().appDir;
        }
        if (!appDir.empty())
            candidates.push_back(appDir + "/" + bare);
        const std::string exeDir = ExeDir();
        if (!exeDir.empty())
            candidates.push_back(exeDir + "/" + bare);
        candidates.push_back(MapPath(u"\\Windows\\" + wide));
    } else {
        candidates.push_back(MapPath(std::u16string_view(wide)));
    }
    auto module = std::make_unique<Module>();
    bool found = false;
    for (const std::string& path : candidates) {
        if (ReadFile(path, &module->bytes)) {
            found = true;
            break;
        }
    }
    if (!found) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::vector<respack::Entry> entries;
    // A file that reads but does not parse as a resource pack is refused with
    // ERROR_BAD_EXE_FORMAT, and nothing is registered.
    if (!respack::Parse(module->bytes.data(), module->bytes.size(), &entries)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    for (const respack::Entry& e : entries) {
        auto r = std::make_unique<Resource>();
        r->type = Upper(Utf8ToWide(e.type));
        r->id = e.id;
        // These pointers stay valid after the move into the map below, since only the unique_ptr
        // moves and bytes is never resized again.
        r->data = module->bytes.data() + e.offset;
        r->size = e.size;
        module->resources.push_back(std::move(r));
    }
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const uintptr_t handle = reg.next;
    // Each call registers a new Module under a new handle, even for a file that is already loaded.
    reg.next += 0x10000;
    reg.modules[handle] = std::move(module);
    return reinterpret_cast<HMODULE>(handle);
}

bool FreeLibrary(HMODULE module)
{
    // The core handle is never registered, so freeing it always succeeds; a handle not in the
    // data-file map, program modules included, returns false.
    if (reinterpret_cast<uintptr_t>(module) == kCoreDll)
        return true;
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.modules.find(reinterpret_cast<uintptr_t>(module));
    if (it == reg.modules.end())
        return false;
    if (--it->second->refs == 0)
        reg.modules.erase(it);
    return true;
}

FARPROC GetProcAddress(HMODULE module, LPCWSTR procName)
{
    // Only named exports of the core library resolve; ordinals and every other module fail with
    // ERROR_PROC_NOT_FOUND.
    if (reinterpret_cast<uintptr_t>(module) != kCoreDll || !procName || IS_INTRESOURCE(procName)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    bool lights = false;
    {
        std::lock_guard<std::mutex> lock(TheRegistry().mutex);
        // lightExports is true unless SetCoreLightExports turned it off, and it decides whether
        // the two LED exports resolve.
        lights = TheRegistry().lightExports;
    }
    const std::u16string name = procName;
    if (lights && name == u"NLedGetDeviceInfo")
        return reinterpret_cast<FARPROC>(&NLedGetDeviceInfo);
    if (lights && name == u"NLedSetDevice")
        return reinterpret_cast<FARPROC>(&NLedSetDevice);
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

void SetCoreLightExports(bool present)
{
    std::lock_guard<std::mutex> lock(TheRegistry().mutex);
    TheRegistry().lightExports = present;
}

HRSRC FindResource(HMODULE module, LPCWSTR name, LPCWSTR type)
{
    // Only integer resource ids are looked up; string names always fail.
    if (!IS_INTRESOURCE(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    const DWORD id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(name));
    const std::u16string typeName = TypeName(type);
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // The handle is looked up among data files first, then among program modules.
    Module* m = FindModuleLocked(reg, module);
    if (!m) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    for (const auto& r : m->resources)
        if (r->id == id && r->type == typeName)
            return reinterpret_cast<HRSRC>(r.get());
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource)
{
    // An HRSRC already points at its Resource, so loading returns it unchanged, and LockResource
    // reads the data pointer from it.
    return resource;
}

const void* LockResource(HGLOBAL data)
{
    return data ? reinterpret_cast<const Resource*>(data)->data : nullptr;
}

DWORD SizeofResource(HMODULE, HRSRC resource)
{
    return resource ? reinterpret_cast<const Resource*>(resource)->size : 0;
}

HICON LoadIcon(HMODULE module, LPCWSTR name)
{
    // An icon handle is the group-icon Resource itself, which IconBytes reads back.
    return reinterpret_cast<HICON>(FindResource(module, name, kGroupIconType));
}

bool IconBytes(HICON icon, const BYTE** data, DWORD* size)
{
    if (!icon || !data || !size)
        return false;
    const Resource* r = reinterpret_cast<const Resource*>(icon);
    *data = r->data;
    *size = r->size;
    return true;
}

void RegisterProgramResource(HMODULE module, const std::u16string& type, DWORD id,
                             const std::vector<BYTE>& bytes)
{
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto& slot = reg.programModules[reinterpret_cast<uintptr_t>(module)];
    if (!slot)
        slot = std::make_unique<Module>();
    const std::u16string typeName = Upper(type);
    // Registering the same type and id again replaces the earlier entry, so FindResource finds
    // only the newest bytes.
    std::erase_if(slot->resources, [&](const std::unique_ptr<Resource>& r) {
        return r->id == id && r->type == typeName;
    });
    // The bytes are copied into their own heap vector; growing ownBytes moves only the
    // unique_ptrs, so data pointers held by earlier resources stay valid.
    slot->ownBytes.push_back(std::make_unique<std::vector<BYTE>>(bytes));
    auto r = std::make_unique<Resource>();
    r->type = typeName;
    r->id = id;
    r->data = slot->ownBytes.back()->data();
    r->size = static_cast<DWORD>(slot->ownBytes.back()->size());
    slot->resources.push_back(std::move(r));
}

}  // namespace plat
