#pragma once

// For a test program that puts its own definition of a system call in
// front of the system's.
#include <dlfcn.h>

// As the system declares its calls, which glibc marks as throwing nothing.
#ifdef __THROW
#define SYSTEM_NOTHROW __THROW
#else
#define SYSTEM_NOTHROW
#endif

// The system's own definition of the call `name`, or null.
template <typename Function>
Function* systemCall(const char* name)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}
