#pragma once
// The stored cloud credentials: one file per cloud base in the
// authentication folder, named after a hash of the resolved base, holding
// the access token and the token secret on two lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The OAuth access token and token secret that sign cloud requests.
struct CloudConnection {
    std::string accessToken;
    std::string tokenSecret;
};

// The folder of the credentials files, ending in "/", backslashes turned into
// "/": $KORVANESCRIPT_AUTHENTICATIONPATH, else the configuration key of that
// name, else <cache folder>/Korvane/KorvaneScript (then stored under that
// key). Missing folders are created owner-only; failures show up later.
std::string authenticationDirectory();

// 64-bit MurmurHash2 (MurmurHash64A, seed 0xc70f6907) of `bytes`.
std::uint64_t cloudBaseHash(std::string_view bytes);

// authenticationDirectory() + "connection_" + decimal hash of the resolved
// cloud base of `cloudSetting`.
std::string cloudConnectionFilePath(const std::string& cloudSetting);

// Writes the token and the secret, one per line, owner-only and atomically.
// 0, or -1 after "Failed to open authentication file at path: " + path.
[[nodiscard]] int saveCloudConnection(const CloudConnection& connection, const std::string& cloudSetting);

// The largest credentials file that loading reads.
inline constexpr std::size_t kCredentialsFileLimit = 64 * 1024;

// True when the connection can be saved and read back as it is: neither
// text holds a control character (a line break would split it, and both go
// into request headers unencoded) and the file fits kCredentialsFileLimit.
bool isStorableCloudConnection(const CloudConnection& connection);

// Reads the stored credentials: 0 when token and secret are both at least 20
// characters, -1 when either is shorter (the connection holds what was
// read), -2 when the file cannot be opened.
[[nodiscard]] int loadCloudConnection(CloudConnection& connection, const std::string& cloudSetting);

// n characters drawn with rand() from digits, upper- and lower-case letters;
// "" for n <= 0.
std::string randomAlphanumericString(int n);
