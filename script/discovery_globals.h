// The discovery functions every server script sees as globals.
#pragma once

struct lua_State;

// Sets canEveroneHearMe, getHearMeDevicesJSON, getHearMeDevices,
// helloEveryOne and getServerStatsJSON (script/server_stats.h), in that order.
void RegisterDiscoveryGlobals(lua_State* L);
