#ifndef TSFILEPERMISSIONS_H
#define TSFILEPERMISSIONS_H

#include <sys/types.h>

#include <cstdint>
#include <ostream>

#include "TSObject.h"

// The nine classic permission flags of a file system object, kept in one
// word.  The word's bit layout is the library's own (write, read, execute
// groups), not the POSIX one; mode() and fromMode() translate.
class TSFilePermissions : public TSObject {
public:
    TSFilePermissions() = default;
    ~TSFilePermissions() override = default;

    bool userWrite() const { return flag(kUserWrite); }
    bool groupWrite() const { return flag(kGroupWrite); }
    bool allWrite() const { return flag(kAllWrite); }
    bool userRead() const { return flag(kUserRead); }
    bool groupRead() const { return flag(kGroupRead); }
    bool allRead() const { return flag(kAllRead); }
    bool userExecute() const { return flag(kUserExecute); }
    bool groupExecute() const { return flag(kGroupExecute); }
    bool allExecute() const { return flag(kAllExecute); }

    void setUserWrite(bool on) { setFlag(kUserWrite, on); }
    void setGroupWrite(bool on) { setFlag(kGroupWrite, on); }
    void setAllWrite(bool on) { setFlag(kAllWrite, on); }
    void setUserRead(bool on) { setFlag(kUserRead, on); }
    void setGroupRead(bool on) { setFlag(kGroupRead, on); }
    void setAllRead(bool on) { setFlag(kAllRead, on); }
    void setUserExecute(bool on) { setFlag(kUserExecute, on); }
    void setGroupExecute(bool on) { setFlag(kGroupExecute, on); }
    void setAllExecute(bool on) { setFlag(kAllExecute, on); }

    // Set or clear one kind of access for user, group and others at once.
    // Example: p.setReadPermissions(true, true, false) gives 0440's bits.
    void setWritePermissions(bool user, bool group, bool all);
    void setReadPermissions(bool user, bool group, bool all);
    void setExecutePermissions(bool user, bool group, bool all);

    // The POSIX permission bits (0 to 0777) the flags stand for, and the
    // flags for the permission bits of a mode (other bits are ignored).
    mode_t mode() const;
    static TSFilePermissions fromMode(mode_t mode);

    bool operator==(const TSFilePermissions& other) const { return flags == other.flags; }
    bool operator!=(const TSFilePermissions& other) const { return flags != other.flags; }

    friend std::ostream& operator<<(std::ostream& out, const TSFilePermissions& p);

private:
    static constexpr std::uint32_t kUserWrite = 0x100;
    static constexpr std::uint32_t kGroupWrite = 0x80;
    static constexpr std::uint32_t kAllWrite = 0x40;
    static constexpr std::uint32_t kUserRead = 0x20;
    static constexpr std::uint32_t kGroupRead = 0x10;
    static constexpr std::uint32_t kAllRead = 0x08;
    static constexpr std::uint32_t kUserExecute = 0x04;
    static constexpr std::uint32_t kGroupExecute = 0x02;
    static constexpr std::uint32_t kAllExecute = 0x01;

    bool flag(std::uint32_t bit) const { return (flags & bit) != 0; }
    void setFlag(std::uint32_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); }

    std::uint32_t flags = 0;
};

#endif
