#pragma once

// Whether the system keeps the permission bits that setMode writes. Windows keeps them as
// access-control lists; wine does not keep those at all (it reports a list made up from the Unix
// mode of the file), so checks of modes are left out there. For tests only.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace platform {

inline bool modesKept() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
#else
  return true;
#endif
}

}  // namespace platform
