// The discovery functions every server script sees as globals.
#pragma once

struct lua_State;

// Sets canEveroneHearMe, getHearMeDevicesJSON, getHearMeDevices and
// helloEveryOne, in that order.
void RegisterDiscoveryGlobals(lua_State* L);
