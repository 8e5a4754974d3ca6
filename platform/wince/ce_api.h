// The target's API for the files of platform/wince: the SDK's headers (on build machines without
// the SDK, the project's stand-ins of sdk/include), always before platform.h, whose call-site
// macros (EventModify, OpenDeviceKey) would otherwise rewrite the SDK's prototypes. Inside these
// files the SDK's own EventModify and OpenDeviceKey are called as (EventModify)(...) and
// (OpenDeviceKey)(...), which the function-like macros leave alone.
#ifndef ZAN_PLATFORM_WINCE_CE_API_H
#define ZAN_PLATFORM_WINCE_CE_API_H

#include <ceddk.h>
#include <ddkreg.h>
#include <devload.h>
#include <pkfuncs.h>
#include <string.h>
#include <windows.h>

#include "platform/platform.h"

#endif  // ZAN_PLATFORM_WINCE_CE_API_H
