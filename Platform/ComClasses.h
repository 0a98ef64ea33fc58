// The table of in-process classes CoCreateInstance (Platform/Poom.h) creates besides
// the object model's application object, which is built in. A library that cannot be
// a dependency of this one (the raster layer's imaging factory) adds its class here,
// so a program creates it the handset's way, by class id.
//
// Threads: any thread may register, unregister and create; a creator may run on
// several threads at once. A creator stays registered until unregistered (or for the
// process's life).
#pragma once

#include "Platform/PoomTypes.h"

namespace plat {

// Makes one object of the class and hands out the interface riid, one reference for
// the caller: S_OK with *ppv set, or a failure code (E_NOINTERFACE for an interface
// the class lacks) with *ppv null. ppv is never null when called.
using ComClassCreator = HRESULT (*)(REFIID riid, void** ppv);

// Adds clsid with its creator, or replaces the creator of a class registered before.
// false (nothing changed) for a null creator or the built-in CLSID_Application.
bool RegisterComClass(REFCLSID clsid, ComClassCreator create);
// Removes clsid: CoCreateInstance gives REGDB_E_CLASSNOTREG for it again. false when
// it was not registered.
bool UnregisterComClass(REFCLSID clsid);

}  // namespace plat
