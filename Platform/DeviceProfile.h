// The device profile: what the handset would report about itself (OS version,
// platform type, screen size, notification lights, destination networks, owner
// name), kept as the text file "device.profile" in the device root.
//
// The kavro-device tool writes it; the platform substitutes read it (the OS version
// that CRMUtils::GetVersionExW reports comes from here).
//
// Format: UTF-8 lines "Key=Value"; blank lines and lines starting with '#' are
// skipped; unknown keys are kept out of the record and ignored. Lists are a count key
// followed by indexed keys ("Lights=2", "Light0CycleAdjust=1", ...). Values never hold
// line breaks or other control characters (Save refuses them).
#pragma once

#include <string>
#include <vector>

namespace plat {

constexpr const char* kProfileFileName = "device.profile";

struct DeviceProfile {
    int osMajor = 5;
    int osMinor = 2;
    int osBuild = 20757;
    std::string platformType = "PocketPC";
    int screenWidth = 240;
    int screenHeight = 320;
    // Per light its cycle-adjust value; -1 marks the vibration motor.
    std::vector<int> lights{1, -1};
    std::vector<std::string> destinationNetworks{"The Internet", "Work"};
    std::string ownerName;
};

// Writes the profile to `path`. False (nothing written) when a text value holds a
// control character or the file cannot be written.
bool SaveProfile(const DeviceProfile& profile, const std::string& path);

// Reads `path`. False when the file cannot be read or a number or count is malformed
// or out of range (counts 0..64, screen sides 1..10000).
bool LoadProfile(const std::string& path, DeviceProfile* profile);

// The profile of the device root in force (plat::DeviceRoot): its path, and the OS
// version it states. ReadDeviceOsVersion gives 5.2 build 0 when the file is missing or
// malformed, the defaults of DeviceProfile for keys the file leaves out. Any thread.
std::string DeviceProfilePath();
void ReadDeviceOsVersion(int* major, int* minor, int* build);

}  // namespace plat
