// The 61 time zones the peers know by position (the index written into meeting
// messages): each a standard-time name and its bias in minutes (local + bias = UTC).
// Positions 1 and 59 have no name; 40 and 59 carry -30000, a bias no zone has, so
// that a search by bias never stops there.
#pragma once

#include "Platform/PlatformTypes.h"
#include "Platform/TimeZoneInfo.h"

struct PimZone {
    const WCHAR* name;
    LONG bias;
};

inline constexpr int kPimZoneCount = 61;
inline constexpr PimZone kPimZones[kPimZoneCount] = {
    {u"Dateline Standard Time", 720},  // 0
    {u"", 480},  // 1
    {u"Mountain Standard Time", 420},  // 2
    {u"US Mountain Standard Time", 420},  // 3
    {u"Central Standard Time", 360},  // 4
    {u"Canada Central Standard Time", 360},  // 5
    {u"Mexico Standard Time", 360},  // 6
    {u"Eastern Standard Time", 300},  // 7
    {u"US Eastern Standard Time", 300},  // 8
    {u"SA Pacific Standard Time", 300},  // 9
    {u"Atlantic Standard Time", 240},  // 10
    {u"SA Western Standard Time", 240},  // 11
    {u"Newfoundland Standard Time", 210},  // 12
    {u"E. South America Standard Time", 180},  // 13
    {u"SA Eastern Standard Time", 180},  // 14
    {u"Mid-Atlantic Standard Time", 120},  // 15
    {u"Azores Standard Time", 60},  // 16
    {u"GMT", 0},  // 17
    {u"GMT Standard Time", 0},  // 18
    {u"Central Europe Standard Time", -60},  // 19
    {u"Central European Standard Time", -60},  // 20
    {u"Romance Standard Time", -60},  // 21
    {u"W. Europe Standard Time", -60},  // 22
    {u"E. Europe Standard Time", -120},  // 23
    {u"Egypt Standard Time", -120},  // 24
    {u"FLE Standard Time", -120},  // 25
    {u"GTB Standard Time", -120},  // 26
    {u"Israel Standard Time", -120},  // 27
    {u"South Africa Standard Time", -120},  // 28
    {u"Russian Standard Time", -180},  // 29
    {u"Arab Standard Time", -180},  // 30
    {u"East Africa Standard Time", -180},  // 31
    {u"Iran Standard Time", -210},  // 32
    {u"Arabian Standard Time", -240},  // 33
    {u"Caucasus Standard Time", -240},  // 34
    {u"Afghanistan Standard Time", -270},  // 35
    {u"Yekaterinburg Standard Time", -300},  // 36
    {u"West Asia Standard Time", -300},  // 37
    {u"India Standard Time", -330},  // 38
    {u"Central Asia Standard Time", -360},  // 39
    {u"Sri Lanka Standard Time", -30000},  // 40
    {u"SE Asia Standard Time", -420},  // 41
    {u"China Standard Time", -480},  // 42
    {u"Malay Standard Time", -480},  // 43
    {u"Taipei Standard Time", -480},  // 44
    {u"West Australia Standard Time", -480},  // 45
    {u"Korea Standard Time", -540},  // 46
    {u"Tokyo Standard Time", -540},  // 47
    {u"Yakutsk Standard Time", -540},  // 48
    {u"AUS Central Standard Time", -570},  // 49
    {u"Cen. Australia Standard Time", -570},  // 50
    {u"Sydney Standard Time", -600},  // 51
    {u"E Australia Standard Time", -600},  // 52
    {u"Tasmania Standard Time", -600},  // 53
    {u"Vladivostok Standard Time", -600},  // 54
    {u"West Pacific Standard Time", -600},  // 55
    {u"Central Pacific Standard Time", -660},  // 56
    {u"Fiji Standard Time", -720},  // 57
    {u"New Zealand Standard Time", -720},  // 58
    {u"", -30000},  // 59
    {u"Tonga Standard Time", -780},  // 60
};

// The table position of a zone: the first name equal without regard to case, else
// the first equal bias; -1 when neither matches.
int PimZoneTablePosition(const plat::TIME_ZONE_INFORMATION& zone);
