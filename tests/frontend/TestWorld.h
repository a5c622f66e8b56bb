#pragma once
// Fixtures shared by the front end's unit tests: a fresh folder per test,
// removed with everything in it, and environment variables changed for one
// test and put back afterwards, so that no test leaks its environment (or
// the configuration path computed from it) into the next one.
#include "Configuration.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

// The whole content of a file ("" when it cannot be read).
inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets an environment variable (nullptr: unsets it) and puts the old value
// back when it goes out of scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder below /tmp for one test. The configuration path that the
// program keeps for a run is forgotten when the world begins and ends.
class TestWorld {
public:
    explicit TestWorld(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        root_ = pattern;
        forgetConfigurationFilePath();
    }
    ~TestWorld() {
        // Put the variables back in the reverse order of their changes.
        while (!environment_.empty()) environment_.pop_back();
        forgetConfigurationFilePath();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TestWorld(const TestWorld&) = delete;
    TestWorld& operator=(const TestWorld&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    // Writes `content` (bytes as given) to a file below the root, creating
    // its folders, with the given mode; returns the file's path.
    std::string write(const std::string& relative, const std::string& content, mode_t mode = 0644) const {
        std::filesystem::path p = std::filesystem::path(root_) / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        chmod(p.c_str(), mode);
        return p.string();
    }

    // Sets (nullptr: unsets) an environment variable until the world ends.
    void setEnv(const char* name, const char* value) {
        environment_.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    void setEnv(const char* name, const std::string& value) { setEnv(name, value.c_str()); }

    // The user's folders inside the world ("config" and "cache" below the
    // root) and none of the program's own path or cloud settings.
    void confineUserFolders() {
        setEnv("XDG_CONFIG_HOME", path("config"));
        setEnv("XDG_CACHE_HOME", path("cache"));
        for (const char* name : {"KORVANESCRIPT_CONFIGURATIONPATH", "KORVANESCRIPT_AUTHENTICATIONPATH",
                                 "KORVANESCRIPT_CLOUDBASE"})
            setEnv(name, nullptr);
        forgetConfigurationFilePath();
    }

private:
    std::string root_;
    std::vector<std::unique_ptr<ScopedEnv>> environment_;
};
