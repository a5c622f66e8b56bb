/*
 * Keeps the token and secret of each cloud in a file of its own. Saving and loading both derive
 * the path the same way: find the folder, resolve the cloud setting to a base, hash that base into
 * the file name. Asking for the path therefore has side effects, as it may create the folder and
 * record the default in the configuration.
 */
#include "CloudCredentials.h"

#include "CloudBase.h"
#include "Configuration.h"
#include "SafeFiles.h"
#include "Settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

std::string authenticationDirectory() {
    const char* env = std::getenv("KORVANESCRIPT_AUTHENTICATIONPATH");
    std::string folder = env ? env : "";
    bool usedDefault = false;
    if (folder.empty()) {
        // The string carries the key in and the value out, so after a failed lookup it must be
        // cleared, or the key's name would be taken for a folder.
        folder = "KORVANESCRIPT_AUTHENTICATIONPATH";
        if (readConfigurationValue(folder) != 0) folder.clear();
    }
    bool mayCreate = true;
    if (folder.empty()) {
        std::string base = userBaseDirectory(true);
        // Without any home folder nothing is created below "/".
        mayCreate = !base.empty() && base != "/";
        folder = base + "/Korvane/KorvaneScript";
        usedDefault = true;
    }
    if (folder.back() != '/') folder += '/';
    for (char& c : folder)
        if (c == '\\') c = '/';
    // Credentials are secrets: folders made here are owner-only. A folder
    // that cannot be made is reported by the file access that follows.
    if (mayCreate) (void)createDirectories(folder, 0700);
    // Only the default is recorded; a folder given by the environment is not, so it lasts no
    // longer than the variable.
    if (usedDefault) {
        std::string key = "KORVANESCRIPT_AUTHENTICATIONPATH";
        std::string value = folder;
        (void)setConfigurationValue(key, value, false);
    }
    return folder;
}

// The result is part of the credentials file name, so any change here makes files saved earlier
// unfindable.
std::uint64_t cloudBaseHash(std::string_view bytes) {
    const std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    const int r = 47;
    const std::size_t len = bytes.size();
    std::uint64_t h = 0xc70f6907ULL ^ (len * m);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t blocks = len / 8;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k = 0;
        // The first byte ends up lowest whatever the machine's byte order, so the hash is the same
        // everywhere.
        for (int b = 7; b >= 0; --b) k = (k << 8) | data[i * 8 + b];
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    std::size_t rest = len & 7;
    if (rest) {
        std::uint64_t t = 0;
        // Gathers the last one to seven bytes in the same order: "abc" gives 0x636261.
        for (std::size_t b = rest; b-- > 0;) t = (t << 8) | data[blocks * 8 + b];
        h ^= t;
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

std::string cloudConnectionFilePath(const std::string& cloudSetting) {
    std::string folder = authenticationDirectory();
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + "connection_" + std::to_string(cloudBaseHash(resolveCloudBase(cloudSetting)));
}

// Contents are written unchecked. A token with a line break would read back as two lines, which
// isStorableCloudConnection lets a caller rule out beforehand.
int saveCloudConnection(const CloudConnection& connection, const std::string& cloudSetting) {
    std::string path = cloudConnectionFilePath(cloudSetting);
    std::string content = connection.accessToken + "\n" + connection.tokenSecret + "\n";
    if (!writeFileAtomically(path, content, 0600, false)) {
        std::cerr << "Failed to open authentication file at path: " << path << std::endl;
        return -1;
    }
    return 0;
}

bool isStorableCloudConnection(const CloudConnection& connection) {
    auto clean = [](const std::string& text) {
        // As unsigned values, bytes from 0x80 up pass; as negative chars they would count as
        // control characters.
        for (unsigned char c : text)
            if (c < 0x20 || c == 0x7f) return false;
        return true;
    };
    const std::size_t size = connection.accessToken.size() + connection.tokenSecret.size() + 2;
    return clean(connection.accessToken) && clean(connection.tokenSecret) && size <= kCredentialsFileLimit;
}

int loadCloudConnection(CloudConnection& connection, const std::string& cloudSetting) {
    std::string path = cloudConnectionFilePath(cloudSetting);
    if (debugOutput) std::cerr << "(debug) Auth file path: " << path << std::endl;
    // The file holds two short lines; anything that is not a regular file of
    // ours (a link planted at the path, a FIFO, a device) is not read.
    std::string text;
    if (!readRegularFile(path, text, kCredentialsFileLimit, true)) return -2;
    // Clearing comes after the read, so -2 leaves the caller's connection as it was. It is needed
    // because a file with one unterminated line makes the second getline fail without touching the
    // secret.
    connection.accessToken.clear();
    connection.tokenSecret.clear();
    std::istringstream in(text);
    std::getline(in, connection.accessToken);
    if (in) std::getline(in, connection.tokenSecret);
    if (connection.accessToken.size() < 20) return -1;
    if (connection.tokenSecret.size() < 20) return -1;
    return 0;
}

std::string randomAlphanumericString(int n) {
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string s;
    if (n <= 0) return s;
    s.reserve(static_cast<std::size_t>(n));
    // 62 is 10 digits plus twice 26 letters, which keeps the array's closing NUL out of reach.
    for (int i = 0; i < n; ++i) s += alphabet[std::rand() % 62];
    return s;
}
